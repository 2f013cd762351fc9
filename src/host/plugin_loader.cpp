// plugin_loader.cpp - dlopen, entry points, driver creation and teardown.
#include "host/plugin_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <filesystem>

#include "host/host_services.h"

namespace rotunda::host {

std::string executableFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return exe.parent_path().string();
}

#ifndef ROTUNDA_PLUGIN_FROM_BIN
#define ROTUNDA_PLUGIN_FROM_BIN "../lib/rotunda"
#endif

std::string installedPluginFolder() { return ROTUNDA_PLUGIN_FROM_BIN; }

std::string defaultPluginPath() {
    const std::string folder = executableFolder();
    const std::string beside = folder + "/librotundaII.so";
    // An installed domectl finds the plug-in in the library folder, by the
    // path from the programs' folder to it that the build was configured
    // with (../lib/x86_64-linux-gnu/rotunda for a /usr install on Debian).
    const std::string installed = folder + "/" + installedPluginFolder() + "/librotundaII.so";
    std::error_code ec;
    if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec)) return installed;
    return beside;
}

std::string LoadedPlugin::folder() const {
    const std::filesystem::path p = std::filesystem::absolute(path_);
    return p.parent_path().string();
}

namespace {

// dlopen maps a library's segments as its program headers describe them; a
// file cut short (an interrupted copy, a full disk) would be mapped past its
// end and kill the host with SIGBUS on the first touch. Check the headers
// against the file's size first. Returns what is wrong, or an empty text.
std::string elfSegmentsProblem(const std::string& path, std::uint64_t fileSize) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return "too short for an ELF header";
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return "";  // not ELF: dlopen says so itself
    if (header.e_ident[EI_CLASS] != ELFCLASS64) return "";             // not ours to judge: dlopen refuses
    if (header.e_phentsize != sizeof(Elf64_Phdr)) return "unexpected program header size";
    const std::uint64_t tableEnd = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    if (header.e_phoff > fileSize || tableEnd > fileSize) return "program headers beyond the end of the file";
    in.seekg(static_cast<std::streamoff>(header.e_phoff));
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return "unreadable program header";
        if (segment.p_type != PT_LOAD) continue;
        if (segment.p_offset > fileSize || segment.p_filesz > fileSize - segment.p_offset)
            return "a segment lies beyond the end of the file (the file is cut short)";
    }
    return "";
}

}  // namespace

std::unique_ptr<LoadedPlugin> LoadedPlugin::load(const std::string& path, HostServices services, std::string& error,
                                                 int instanceIndex) {
    error.clear();
    struct stat st {};
    if (path.empty()) {
        error = "no plug-in named";
        return nullptr;
    }
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot load the plug-in " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot load the plug-in " + path + ": not a regular file";
        return nullptr;
    }
    // A name without a slash would be searched for on the library path.
    const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;

    const std::string problem = elfSegmentsProblem(path, static_cast<std::uint64_t>(st.st_size));
    if (!problem.empty()) {
        error = path + " is not a loadable shared library: " + problem;
        return nullptr;
    }

    ::dlerror();
    void* handle = ::dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = path + " is not a loadable shared library: " + (why ? why : "unknown reason");
        return nullptr;
    }
    auto closeWith = [&](std::string message) {
        ::dlclose(handle);
        error = std::move(message);
        return nullptr;
    };

    auto* nameFn = reinterpret_cast<HxPlugInName2Fn>(::dlsym(handle, HX_PLUGIN_NAME_SYMBOL));
    auto* factoryFn = reinterpret_cast<HxPlugInFactory2Fn>(::dlsym(handle, HX_PLUGIN_FACTORY_SYMBOL));
    if (!nameFn || !factoryFn) {
        std::string missing = !nameFn && !factoryFn ? HX_PLUGIN_NAME_SYMBOL " and " HX_PLUGIN_FACTORY_SYMBOL
                              : !nameFn              ? HX_PLUGIN_NAME_SYMBOL
                                                     : HX_PLUGIN_FACTORY_SYMBOL;
        return closeWith(path + " is not a dome plug-in: it does not export " + missing);
    }

    std::unique_ptr<LoadedPlugin> plugin(new LoadedPlugin);
    plugin->handle_ = handle;
    plugin->path_ = path;
    HostString name;
    nameFn(name);
    plugin->name_ = name.str();

    void* made = nullptr;
    // The driver owns the services from here on. Should the factory make
    // no driver, they are left to it rather than risk deleting them twice.
    const int rc = factoryFn("", instanceIndex, services.serial.release(), services.facade.release(),
                             services.sleeper.release(), services.ini.release(), services.logger.release(),
                             services.mutex.release(), services.tickCount.release(), &made);
    if (!made) {
        plugin->handle_ = nullptr;
        return closeWith(path + ": the plug-in made no driver (result " + std::to_string(rc) + ")");
    }
    plugin->driver_ = static_cast<DomeDriverInterface*>(made);
    if (const int type = plugin->driver_->deviceType(); type != hx::DeviceTypeDome) {
        std::string message = path + " is not a dome driver (device type " + std::to_string(type) + ")";
        plugin.reset();
        error = std::move(message);
        return nullptr;
    }

    auto query = [&](const char* id) {
        void* out = nullptr;
        plugin->driver_->queryAbstraction(id, &out);
        return out;
    };
    plugin->portParams_ = static_cast<SerialPortParams2Interface*>(query(HX_SERIAL_PORT_PARAMS2_INTERFACE_ID));
    plugin->settingsDialog_ =
        static_cast<ModalSettingsDialogInterface*>(query(HX_MODAL_SETTINGS_DIALOG_INTERFACE_ID));
    plugin->events_ = static_cast<HxGUIEventInterface*>(query(HX_GUI_EVENT_INTERFACE_ID));
    plugin->logger_ = static_cast<LoggerInterface*>(query(HX_LOGGER_INTERFACE_ID));
    return plugin;
}

LoadedPlugin::~LoadedPlugin() {
    // The driver's code lives in the library: delete it before closing.
    delete driver_;
    driver_ = nullptr;
    if (handle_) ::dlclose(handle_);
}

}  // namespace rotunda::host

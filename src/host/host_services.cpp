// host_services.cpp - lock, sleeper, logger, tick count and facade.
#include "host/host_services.h"

#include <iostream>

#include "host/dialog_object.h"
#include "host/driver_settings.h"
#include "host/ini_settings_store.h"

namespace rotunda::host {

int HostMutex::lock() {
    if (owner_.load() == std::this_thread::get_id()) return 1;  // would deadlock
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
    return 0;
}

int HostMutex::unlock() {
    if (owner_.load() != std::this_thread::get_id()) return 1;  // not held by this thread
    owner_.store(std::thread::id{});
    mutex_.unlock();
    return 0;
}

int HostSleeper::sleep(const int& milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;
}

int HostLogger::out(const char* text) {
    if (verbose_) std::cerr << "driver: " << (text ? text : "") << '\n';
    return 0;
}

void HostLogger::packetsRetriesFailuresChanged(const int& packets, const int& retries, const int& failures) {
    if (verbose_)
        std::cerr << "driver: " << packets << " packets, " << retries << " retries, " << failures << " failures\n";
}

int HostTickCount::elapsed() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    // Wraps after about 24 days, as a millisecond tick count does.
    return static_cast<int>(static_cast<unsigned long long>(ms.count()) & 0x7FFFFFFFull);
}

HostFacade::HostFacade(std::shared_ptr<DialogEnvironment> dialogs, std::string configFolder, IniSettingsStore* settings)
    : dialogs_(dialogs ? std::move(dialogs) : std::make_shared<DialogEnvironment>()),
      configFolder_(std::move(configFolder)),
      settings_(settings) {}

HostFacade::~HostFacade() {
    for (DialogUiInterface* d : live_) commitSettings(d);
    live_.clear();
}

// Deletes the dialog object, then stores what the driver wrote during its
// life in one write.
void HostFacade::commitSettings(DialogUiInterface* dialog) {
    // Dialogs open at once share one batch: what users touched in any of
    // them counts until it is written.
    if (auto* object = dynamic_cast<DialogObject*>(dialog))
        touched_.insert(object->userTouched().begin(), object->userTouched().end());
    delete dialog;
    if (!settings_) {
        touched_.clear();
        return;
    }
    const std::set<std::string>& touched = touched_;
    const IniDocument base = settings_->batchBase();
    for (const IniSettingsStore::PendingWrite& w : settings_->pendingWrites()) {
        if (w.section != driver::kSection) continue;
        const driver::SettingKey* key = driver::findSettingKey(w.key);
        if (!key) continue;
        const driver::LoadedSetting loaded = driver::loadSetting(*key, base);
        if (!loaded.stored || loaded.storedAsApplied()) continue;
        bool userSet = false;
        for (const char* c : key->controls) userSet = userSet || touched.count(c) > 0;
        for (const char* c : key->alsoBy) userSet = userSet || touched.count(c) > 0;
        // The driver gives back the default it used in place of a text it
        // could not use: the text stays for the user to mend.
        if (!userSet && driver::sameValue(*key, w.value, loaded.applied)) settings_->dropPendingWrite(w.section, w.key);
    }
    if (settings_->commitBatch() != IniSettingsStore::Ok) dialogs_->settingsError = settings_->lastError();
    if (!settings_->inBatch()) touched_.clear();
}

int HostFacade::hostName(BasicStringInterface& name) const {
    name.assign("domectl");
    return 0;
}

int HostFacade::pathToWriteConfigFiles(BasicStringInterface& path) const {
    path.assign(configFolder_.c_str());
    return 0;
}

int HostFacade::messageBox(const char* title, const char* message) {
    const std::string t = title ? title : "", m = message ? message : "";
    if (dialogs_->messages) {
        dialogs_->messages(t, m);
    } else {
        std::cerr << t << ": " << m << '\n';
    }
    return 0;
}

int HostFacade::doCommand(const int& command, void* input, void** output) {
    switch (command) {
        case hx::FacadeCreateModalDialog: {
            if (!output) return BadArgument;
            dialogs_->settingsError.clear();
            if (settings_ && settings_->beginBatch() != IniSettingsStore::Ok) {
                dialogs_->lastError = settings_->lastError();
                return SettingsUnavailable;
            }
            auto* dialog = new DialogObject(dialogs_, static_cast<HxGUIEventInterface*>(input));
            DialogUiInterface* ui = dialog;
            live_.insert(ui);
            *output = ui;
            return 0;
        }
        case hx::FacadeReleaseModalDialog: {
            if (!output || !*output) return BadArgument;
            auto* ui = static_cast<DialogUiInterface*>(*output);
            // Only dialog objects this facade made are deleted.
            if (live_.erase(ui) == 0) return BadArgument;
            commitSettings(ui);
            *output = nullptr;
            return 0;
        }
        default: return UnknownCommand;
    }
}

}  // namespace rotunda::host

// edit_line.cpp - libedit behind the shell's LineReader.
#include "domectl/edit_line.h"

#include <histedit.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <iostream>

namespace rotunda::domectl {

namespace {

// Ctrl-C while the prompt waits for a key.
volatile sig_atomic_t gPromptInterrupted = 0;
void onPromptInterrupt(int) { gPromptInterrupted = 1; }

class TerminalReader : public LineReader {
public:
    TerminalReader(std::FILE* in, std::FILE* out, std::string prompt, std::string historyFile,
                   std::vector<std::string> words)
        : in_(::fileno(in)), out_(out), prompt_(std::move(prompt)), historyFile_(std::move(historyFile)),
          words_(std::move(words)) {
        el_ = el_init("domectl", in, out, stderr);
        history_ = history_init();
        HistEvent ev;
        history(history_, &ev, H_SETSIZE, 1000);
        history(history_, &ev, H_SETUNIQUE, 1);
        if (!historyFile_.empty()) history(history_, &ev, H_LOAD, historyFile_.c_str());
        el_set(el_, EL_CLIENTDATA, this);
        el_set(el_, EL_PROMPT, &TerminalReader::promptOf);
        el_set(el_, EL_EDITOR, "emacs");
        el_set(el_, EL_HIST, history, history_);
        el_set(el_, EL_GETCFN, &TerminalReader::getChar);
        // The wide form keeps the static texts: the narrow one copies them
        // and never frees the copies.
        el_wset(el_, EL_ADDFN, L"domectl-complete", L"complete a command name", &TerminalReader::complete);
        el_set(el_, EL_BIND, "^I", "domectl-complete", nullptr);
        el_source(el_, nullptr);  // the user's ~/.editrc, as every libedit program reads it
    }

    ~TerminalReader() override {
        if (!historyFile_.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(historyFile_).parent_path(), ec);
            HistEvent ev;
            // Commands may name devices: the history is the user's alone.
            const mode_t old = ::umask(077);
            if (history(history_, &ev, H_SAVE, historyFile_.c_str()) < 0)
                std::cerr << "note: the shell's history could not be saved to " << historyFile_ << '\n';
            ::umask(old);
        }
        el_end(el_);
        history_end(history_);
    }

    Result read(std::string& line) override {
        // While the prompt is up, Ctrl-C belongs to it. SIGINT stays
        // blocked except in the wait for a key (ppoll unblocks it at once
        // with the wait), so one that comes while the prompt is drawn is
        // not lost: it ends the wait as soon as the wait begins.
        struct sigaction mine {}, before {};
        mine.sa_handler = onPromptInterrupt;
        sigemptyset(&mine.sa_mask);
        sigaction(SIGINT, &mine, &before);
        sigset_t blockInt, mask;
        sigemptyset(&blockInt);
        sigaddset(&blockInt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &blockInt, &mask);
        waitMask_ = mask;
        sigdelset(&waitMask_, SIGINT);
        gPromptInterrupted = 0;
        int count = 0;
        const char* got = el_gets(el_, &count);
        const bool interrupted = gPromptInterrupted != 0;
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        sigaction(SIGINT, &before, nullptr);
        if (interrupted) {
            std::fputs("^C\n", out_);
            std::fflush(out_);
            el_reset(el_);
            return Interrupted;
        }
        if (!got || count <= 0) {
            std::fputc('\n', out_);
            return End;
        }
        line.assign(got, static_cast<std::size_t>(count));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return Line;
    }

    void remember(const std::string& line) override {
        HistEvent ev;
        history(history_, &ev, H_ENTER, line.c_str());
    }

private:
    // Reads one character for libedit, waiting in ppoll with SIGINT let
    // through; -1 after Ctrl-C, 0 at the end of the input.
    static int getChar(EditLine* el, wchar_t* c) {
        void* data = nullptr;
        el_get(el, EL_CLIENTDATA, &data);
        auto* self = static_cast<TerminalReader*>(data);
        std::mbstate_t state{};
        for (;;) {
            pollfd p{self->in_, POLLIN, 0};
            if (::ppoll(&p, 1, nullptr, &self->waitMask_) < 0) {
                if (errno == EINTR && !gPromptInterrupted) continue;  // another signal: wait on
                return -1;
            }
            unsigned char byte = 0;
            const ssize_t n = ::read(self->in_, &byte, 1);
            if (n == 0) return 0;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return -1;
            }
            const char ch = static_cast<char>(byte);
            const std::size_t used = std::mbrtowc(c, &ch, 1, &state);
            if (used == static_cast<std::size_t>(-2)) continue;  // more bytes of one character
            if (used == static_cast<std::size_t>(-1)) *c = static_cast<wchar_t>(byte);
            return 1;
        }
    }

    static const char* promptOf(EditLine* el) {
        void* self = nullptr;
        el_get(el, EL_CLIENTDATA, &self);
        return static_cast<TerminalReader*>(self)->prompt_.c_str();
    }

    // Completes the command name at the start of the line.
    static unsigned char complete(EditLine* el, int) {
        void* data = nullptr;
        el_get(el, EL_CLIENTDATA, &data);
        auto* self = static_cast<TerminalReader*>(data);
        const LineInfo* li = el_line(el);
        const std::string before(li->buffer, static_cast<std::size_t>(li->cursor - li->buffer));
        const auto begin = before.find_first_not_of(' ');
        const std::string typed = begin == std::string::npos ? std::string{} : before.substr(begin);
        if (typed.find(' ') != std::string::npos) return CC_ERROR;
        std::vector<std::string> matches;
        for (const std::string& w : self->words_) {
            if (w.rfind(typed, 0) == 0) matches.push_back(w);
        }
        if (matches.empty()) return CC_ERROR;
        if (matches.size() == 1) {
            const std::string rest = matches[0].substr(typed.size()) + " ";
            el_insertstr(el, rest.c_str());
            return CC_REDISPLAY;
        }
        std::string common = matches[0];
        for (const std::string& m : matches) {
            std::size_t n = 0;
            while (n < common.size() && n < m.size() && common[n] == m[n]) ++n;
            common.resize(n);
        }
        if (common.size() > typed.size()) {
            el_insertstr(el, common.substr(typed.size()).c_str());
            return CC_REDISPLAY;
        }
        std::string list;
        for (const std::string& m : matches) list += (list.empty() ? "" : "  ") + m;
        std::fprintf(self->out_, "\n%s\n", list.c_str());
        return CC_REDISPLAY;
    }

    EditLine* el_ = nullptr;
    History* history_ = nullptr;
    int in_;
    sigset_t waitMask_{};
    std::FILE* out_;
    std::string prompt_, historyFile_;
    std::vector<std::string> words_;
};

}  // namespace

std::unique_ptr<LineReader> makeTerminalReader(std::FILE* in, std::FILE* out, const std::string& prompt,
                                               const std::string& historyFile, std::vector<std::string> words) {
    return std::make_unique<TerminalReader>(in, out, prompt, historyFile, std::move(words));
}

std::string defaultHistoryFile() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/rotunda/domectl-history";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/state/rotunda/domectl-history";
    return {};
}

}  // namespace rotunda::domectl

// The message box: flag translation, the dialog of a graphical session and the terminal fallback.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal.h"
#include "zul/assert.h"
#include "zul/desktop.h"

namespace {

struct Buttons {
    unsigned field;
    std::vector<unsigned> results;
};

const Buttons kButtons[] = {
    {ZUL_MB_OK, {ZUL_IDOK}},
    {ZUL_MB_OKCANCEL, {ZUL_IDOK, ZUL_IDCANCEL}},
    {ZUL_MB_YESNO, {ZUL_IDYES, ZUL_IDNO}},
    {ZUL_MB_YESNOCANCEL, {ZUL_IDYES, ZUL_IDNO, ZUL_IDCANCEL}},
    {ZUL_MB_RETRYCANCEL, {ZUL_IDRETRY, ZUL_IDCANCEL}},
    {ZUL_MB_ABORTRETRYIGNORE, {ZUL_IDABORT, ZUL_IDRETRY, ZUL_IDIGNORE}},
};

std::string Narrow(const wchar* w) {
    if (!w) return {};
    std::string out;
    if (zul::detail::u16_to_locale(w, out)) return out;
    return zul::detail::u16_to_utf8(w);
}

}  // namespace

unsigned zul_win32_msgbox(const wchar* text, const wchar* caption, unsigned flags) {
    const Buttons* buttons = nullptr;
    for (const Buttons& b : kButtons)
        if (b.field == (flags & 0x7F)) buttons = &b;
    if (!buttons) ZUL_FATAL("Unsupported msgbox button flags.");
    unsigned defbtn = (flags & 0x70000) >> 16;
    if (defbtn < 1 || defbtn > 4) ZUL_FATAL("Unsupported msgbox defbtn flags.");

    std::string text_utf8 = text ? zul::detail::u16_to_utf8(text) : std::string();
    std::string caption_utf8 = caption ? zul::detail::u16_to_utf8(caption) : std::string();
    if (unsigned result = zul::detail::show_message_box(text_utf8, caption_utf8, flags)) {
        for (unsigned r : buttons->results)
            if (r == result) return result;
        ZUL_FATAL("Unknown win32 ::MessageBox return value.");
    }
    // No graphical session: as a dialog whose default button was pressed. A
    // default beyond the buttons falls back to the first, as the system does.
    std::string caption_text = Narrow(caption), body = Narrow(text);
    if (caption_text.empty())
        std::fprintf(stderr, "%s\n", body.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", caption_text.c_str(), body.c_str());
    std::fflush(stderr);
    return defbtn <= buttons->results.size() ? buttons->results[defbtn - 1] : buttons->results[0];
}

namespace zul::detail {

namespace {

const char* Label(unsigned result) {
    switch (result) {
        case ZUL_IDOK:
            return "OK";
        case ZUL_IDCANCEL:
            return "Cancel";
        case ZUL_IDYES:
            return "Yes";
        case ZUL_IDNO:
            return "No";
        case ZUL_IDRETRY:
            return "Retry";
        case ZUL_IDABORT:
            return "Abort";
        default:
            return "Ignore";
    }
}

// Button i of the dialog exits with this code; xmessage itself uses 0 and 1.
constexpr int kFirstButtonExit = 100;

// Runs a dialog program without a shell, the text on its standard input so that
// nothing in it is taken for an option; its exit status, or -1 when it did not run
// or did not exit.
int RunDialog(std::vector<std::string> args, const std::string& text_utf8) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
        ::close(in[1]);
        return -1;
    }
    // A dialog that stops reading must not kill this process with SIGPIPE.
    std::string body = text_utf8 + "\n";
    for (size_t done = 0; done < body.size();) {
        ssize_t n = ::send(in[1], body.data() + done, body.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(in[1]);
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The Qt dialog program installed with this library, found relative to the library
// file itself (installed: the libexec folder; in the build tree: bin/).
std::string QtDialogProgram() {
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(&zul_win32_msgbox), &info) == 0 || !info.dli_fname)
        return {};
    std::string lib = info.dli_fname;
    size_t slash = lib.rfind('/');
    std::string dir = slash == std::string::npos ? "." : lib.substr(0, slash);
    for (const char* rel : {ZUL_MSGBOX_INSTALLED, ZUL_MSGBOX_BUILD_TREE}) {
        std::string path = dir + "/" + rel;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// The result of a dialog's exit status when it is one of the buttons.
unsigned ButtonOf(const Buttons& buttons, int status) {
    for (unsigned r : buttons.results)
        if (status == static_cast<int>(r)) return r;
    return 0;
}

}  // namespace

// The Qt dialog (zul-msgbox); xmessage where that program is missing.
unsigned show_message_box(const std::string& text_utf8, const std::string& caption_utf8,
                          unsigned flags) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return 0;
    const Buttons* buttons = nullptr;
    for (const Buttons& b : kButtons)
        if (b.field == (flags & 0x7F)) buttons = &b;
    if (!buttons) return 0;
    if (std::string program = QtDialogProgram(); !program.empty()) {
        // Its status is a button, 0 when it was closed without one, anything else
        // when it could not show itself.
        int status = RunDialog({program, std::to_string(flags), caption_utf8}, text_utf8);
        if (status == 0) return 0;
        if (unsigned result = ButtonOf(*buttons, status)) return result;
    }
    std::string spec;
    for (size_t i = 0; i < buttons->results.size(); ++i)
        spec += (i ? "," : "") + std::string(Label(buttons->results[i])) + ":" +
                std::to_string(kFirstButtonExit + i);
    size_t defbtn = ((flags & 0x70000) >> 16) - 1;
    if (defbtn >= buttons->results.size()) defbtn = 0;
    std::string title = caption_utf8.empty() ? "Message" : caption_utf8;
    int status = RunDialog({"xmessage", "-center", "-title", title, "-buttons", spec, "-default",
                            Label(buttons->results[defbtn]), "-file", "-"},
                           text_utf8);
    if (status < 0) return 0;
    int code = status - kFirstButtonExit;
    if (code >= 0 && static_cast<size_t>(code) < buttons->results.size())
        return buttons->results[code];
    // Closed by the window manager: Cancel where there is one, else the only button.
    if (status == 0) {
        for (unsigned r : buttons->results)
            if (r == ZUL_IDCANCEL) return r;
        if (buttons->results.size() == 1) return buttons->results[0];
    }
    return 0;
}

}  // namespace zul::detail

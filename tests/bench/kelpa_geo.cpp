// The geo updater and the clock-skew hint of the Windows build, for the end-to-end cases that a real
// connect cannot set up cheaply (a file held open, a count that lacks codes) and for the hint until
// the main window starts it:
//   kelpa_geo check                   geo_check as the geo thread runs it after a successful connect
//   kelpa_geo apply                   geo_apply_staged as a connect runs it before the core starts
//   kelpa_geo tip TEXT OUT            the hint thread with the error TEXT ("-": none) and a
//                                     message-only window; OUT gets {"hint", "posted", "language"}
//   kelpa_geo tip-fetch URL OUT       the same with the error text of an HTTP GET of URL ("error")
//   kelpa_geo hold FILE READY STOP    keeps FILE open without delete sharing until STOP exists
// The check and the apply log their outcome, as in the client.
#include <windows.h>

#include <string>
#include <thread>

#include "base/folders.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/texts.h"
#include "base/win.h"
#include "net/geo.h"
#include "net/http.h"
#include "net/timetip.h"
#include "ui/messages.h"

namespace {

// No connect runs here, so the engine's state would say Idle; the check runs as after a connect.
class ConnectedGeoPorts final : public SystemGeoPorts {
public:
    bool engine_connected() override { return true; }
};

int hold(const std::wstring& file, const std::wstring& ready, const std::wstring& stop) {
    UniqueHandle held(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held.valid()) {
        return 5;
    }
    UniqueHandle marker(::CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    marker.reset();
    for (int i = 0; i < 1200 && ::GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
        ::Sleep(50);
    }
    return 0;
}

OrderedJson tip(std::optional<std::string> text) {
    HWND window =
        ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    (void)take_time_tip();
    std::thread run(
        [&] { time_tip_thread(system_time_tip_ports(), notify_window(window, kMsgTimeTip), text); });
    run.join();
    MSG msg{};
    const bool posted =
        window != nullptr && ::PeekMessageW(&msg, window, kMsgTimeTip, kMsgTimeTip, PM_REMOVE);
    auto hint = take_time_tip();
    OrderedJson out{{"hint", hint ? OrderedJson(*hint) : OrderedJson(nullptr)}, {"posted", posted}};
    if (window != nullptr) {
        ::DestroyWindow(window);
    }
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string command = narrow(argv[1]);
    if (command == "hold" && argc == 5) {
        return hold(argv[2], argv[3], argv[4]);
    }
    if (auto init = http_global_init(); !init) {
        return 3;
    }
    (void)create_dir_all(log_dir());
    if (command == "check" && argc == 2) {
        ConnectedGeoPorts ports;
        geo_check(ports);
        return 0;
    }
    if (command == "apply" && argc == 2) {
        geo_apply_staged();
        return 0;
    }
    if ((command == "tip" || command == "tip-fetch") && argc == 4) {
        const std::string argument = narrow(argv[2]);
        OrderedJson out;
        std::optional<std::string> text;
        if (command == "tip-fetch") {
            HttpRequest request;
            request.url = argument;
            request.time_limit = std::chrono::seconds(10);
            auto got = http_fetch(request);
            text = got ? std::string("fetched") : got.error().full();
            out["error"] = *text;
        } else if (argument != "-") {
            text = argument;
        }
        const OrderedJson result = tip(text);
        for (const auto& [k, v] : result.items()) {
            out[k] = v;
        }
        out["language"] = ui_is_chinese() ? "zh" : "en";
        return replace_file_atomically(Path(argv[3]), dump_json(out)) ? 0 : 4;
    }
    return 2;
}

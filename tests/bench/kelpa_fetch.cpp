// The subscription download of the Windows build, driven by the end-to-end tests until the
// command-line import exists. Writes one JSON result to OUT (UTF-8):
//   kelpa_fetch fetch ADDRESS OUT    {"ok":true,"url":..,"raw":..,"expire":..} or {"ok":false,"error":..}
//   kelpa_fetch resolve NAME OUT     {"ok":true,"address":..} or {"ok":false,"error":..}
// Both use the stored subscription's resolver list, as the client does. "language" tells which
// language the user-facing texts were made in.
#include <windows.h>

#include <string>
#include <vector>

#include "base/folders.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/state.h"
#include "base/texts.h"
#include "base/win.h"
#include "engine/nodes.h"
#include "net/bootstrap.h"
#include "net/http.h"
#include "net/subscription.h"

namespace {

OrderedJson failed(const Error& e) {
    return OrderedJson{{"ok", false}, {"error", e.full()}, {"outermost", e.outermost()}};
}

OrderedJson run(const std::string& command, const std::string& argument) {
    if (command == "fetch") {
        auto got = fetch_subscription(argument, program_fetch_deps());
        if (!got) {
            return failed(got.error());
        }
        return OrderedJson{{"ok", true}, {"url", got->url}, {"raw", got->raw}, {"expire", got->expire}};
    }
    if (command == "resolve") {
        const auto stored = load_store();
        auto address = bootstrap_resolve(
            argument,
            bootstrap_resolvers(stored ? std::optional<std::string_view>(stored->raw) : std::nullopt), 0);
        if (!address) {
            return failed(address.error());
        }
        return OrderedJson{{"ok", true}, {"address", *address}};
    }
    return failed(Error("unknown command " + command));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        return 2;
    }
    if (auto init = http_global_init(); !init) {
        return 3;
    }
    (void)create_dir_all(log_dir());
    OrderedJson result = run(narrow(argv[1]), narrow(argv[2]));
    result["language"] = ui_is_chinese() ? "zh" : "en";
    return replace_file_atomically(Path(argv[3]), dump_json(result)) ? 0 : 4;
}

#pragma once
// The client's entry: prepares folders and log, picks the process's role from its arguments, and
// turns any error that reaches it into a log line, an error box and exit code 1.
#include <optional>
#include <string>
#include <vector>

[[nodiscard]] int app_main();

// Roles that are decided before the single-instance check.
enum class EarlyRole {
    ImmediateCli,    // "--cli remote" and "--cli disconnect" also run beside a running instance
    ApplyUpdate,     // "--apply-update" never touches the single-instance mutex
    SingleInstance,  // everything else goes through the mutex first
};
[[nodiscard]] EarlyRole early_role(const std::vector<std::string>& args);

// An import stores the subscription before the preferences, so a process killed between the two
// saves leaves preferences naming a node of the old subscription. The first instance settles them at
// every start, before anything reads them, exactly as that import would have.
void settle_preferences();
// The decision apart from the disk: the preferences to save, or nothing when they already agree (or
// there is no usable stored subscription to agree with).
struct Settings;
struct SubscriptionStore;
[[nodiscard]] std::optional<Settings> settled_preferences(const std::optional<SubscriptionStore>& store,
                                                          const Settings& stored);

inline constexpr const wchar_t* kSingleInstanceMutex = L"Local\\KelpaTun_SingleInstance";

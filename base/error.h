#pragma once
// An error is a chain of texts, outermost first. Each level that passes an error on adds a short
// context; the log prints the whole chain, a message box shows only the outermost text.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class ErrorKind {
    General,
    // A connect request overtaken by a newer one: callers must recognise it, never show it.
    Superseded,
};

class [[nodiscard]] Error {
public:
    Error() = default;
    explicit Error(std::string text, ErrorKind kind = ErrorKind::General) : kind_(kind) {
        chain_.push_back(std::move(text));
    }

    // Wraps this error under a new outermost text; the kind stays, so a superseded connect is still
    // recognised after any number of contexts.
    [[nodiscard]] Error context(std::string text) && {
        chain_.insert(chain_.begin(), std::move(text));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string text) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(text));
    }

    [[nodiscard]] ErrorKind kind() const { return kind_; }
    [[nodiscard]] const std::string& outermost() const;
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
    // The whole chain on one line, outermost first, joined by ": ".
    [[nodiscard]] std::string full() const;

private:
    std::vector<std::string> chain_;
    ErrorKind kind_ = ErrorKind::General;
};

template <typename T = void>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

// Adds a context to the error of a failed result and passes a success through.
template <typename T>
[[nodiscard]] Result<T> with_context(Result<T> r, std::string text) {
    if (!r) {
        return std::unexpected<Error>(std::move(r.error()).context(std::move(text)));
    }
    return r;
}

// The error of a feature whose module exists but whose work is not in this build yet.
[[nodiscard]] inline Error not_built_yet(std::string_view what) {
    return Error(std::string(what) + ": not built yet");
}

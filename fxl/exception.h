#pragma once
// Library failures: an exception that records where it was raised and the names of the
// library calls that were running, rendered as one readable text by what().

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace fxl {

// Names of the registering library calls that run on one thread. Each thread has its own
// stack, so pushes and pops of different threads never meet; an exception keeps the stack
// of its thread and reads the slots when it is rendered, from whichever thread.
class CallNameStack {
public:
    static constexpr std::size_t capacity = 512;

    static CallNameStack& current();
    static std::shared_ptr<CallNameStack> currentShared();

    // `name` must outlive the stack: pass string literals.
    void push(const wchar_t* name) noexcept;
    void pop() noexcept;
    std::uint16_t depth() const noexcept { return depth_.load(std::memory_order_relaxed); }
    const wchar_t* slot(std::size_t index) const noexcept;

private:
    std::array<std::atomic<const wchar_t*>, capacity> slots_{};
    std::atomic<std::uint16_t> depth_{0};
};

void pushCallName(const wchar_t* name) noexcept;
void popCallName() noexcept;

// Registers the enclosing function on the call-name stack for its whole extent.
class CallNameGuard {
public:
    explicit CallNameGuard(const wchar_t* name) noexcept : name_(name) { pushCallName(name); }
    ~CallNameGuard() { popCallName(); }
    CallNameGuard(const CallNameGuard&) = delete;
    CallNameGuard& operator=(const CallNameGuard&) = delete;
    const wchar_t* name() const noexcept { return name_; }

private:
    const wchar_t* name_;
};

class Exception : public std::exception {
public:
    Exception(std::wstring functionName, std::wstring fileName, std::uint64_t line);
    Exception(std::wstring description, std::wstring functionName, std::wstring fileName,
              std::uint64_t line);
    // A copy keeps the original's call names: its stack and depth, not the copier's.
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    ~Exception() override;

    const char* what() const noexcept override;

    std::uint64_t line() const noexcept { return line_; }
    const std::wstring& description() const noexcept { return description_; }
    const std::wstring& functionName() const noexcept { return functionName_; }
    const std::wstring& fileName() const noexcept { return fileName_; }
    std::uint16_t stackDepth() const noexcept { return stackDepth_; }

    // The rendered text before its narrowing.
    std::wstring text() const;

private:
    std::uint64_t line_;
    std::wstring description_;
    std::wstring functionName_;
    std::wstring fileName_;
    mutable std::string whatText_;
    std::uint16_t stackDepth_;
    std::shared_ptr<CallNameStack> stack_;
};

} // namespace fxl

#define FXL_WIDEN_(s) L##s
#define FXL_WIDEN(s) FXL_WIDEN_(s)
#define FXL_WFILE FXL_WIDEN(__FILE__)

// Registers the enclosing function under `name` (a wide literal) for its whole extent.
#define FXL_CALL_NAME(name) ::fxl::CallNameGuard fxlCallName_{name}
// Where an exception is raised: the registered name, this file and line.
#define FXL_HERE fxlCallName_.name(), FXL_WFILE, static_cast<std::uint64_t>(__LINE__)
// Same, for a function that is not registered.
#define FXL_AT(name) name, FXL_WFILE, static_cast<std::uint64_t>(__LINE__)

// An exception class nested in its owner; it adds nothing to fxl::Exception.
#define FXL_EXCEPTION(Name)                                                              \
    class Name : public ::fxl::Exception {                                               \
    public:                                                                              \
        Name(std::wstring functionName, std::wstring fileName, std::uint64_t line)       \
            : ::fxl::Exception(std::move(functionName), std::move(fileName), line) {}    \
    }

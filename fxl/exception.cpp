/*
 * Keeps a stack of call names for each thread and builds exceptions that can print it.
 * threadStack() creates a thread's stack on first use, CallNameGuard pushes and pops names on it,
 * and an Exception takes a shared reference plus the depth at the moment it is raised. Names are
 * not copied into the exception: text() reads the slots later, and what() narrows that text. The
 * shared reference lets an exception outlive the thread that raised it.
 */
#include "fxl/exception.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <utility>

namespace fxl {

namespace {

using StackRef = std::shared_ptr<CallNameStack>;

void NTAPI releaseStack(void* ref) { delete static_cast<StackRef*>(ref); }

// The thread's reference sits in a fiber-local slot, released when the thread ends. Not a
// thread_local: with this toolchain a thread_local's destructor runs after the storage of
// thread_locals has been freed.
StackRef& threadStack()
{
    static const DWORD slot = ::FlsAlloc(&releaseStack);
    auto* ref = static_cast<StackRef*>(::FlsGetValue(slot));
    if (!ref) {
        ref = new StackRef(std::make_shared<CallNameStack>());
        ::FlsSetValue(slot, ref);
    }
    return *ref;
}

} // namespace

std::shared_ptr<CallNameStack> CallNameStack::currentShared() { return threadStack(); }

CallNameStack& CallNameStack::current() { return *threadStack(); }

// pushCallName and popCallName reach only the calling thread's stack, so a plain load and store of
// the depth is enough. Beyond capacity the depth still grows without a name, which keeps pops
// balanced: the 513th push takes it from 512 to 513 and writes no slot.
void CallNameStack::push(const wchar_t* name) noexcept
{
    const std::uint16_t d = depth_.load(std::memory_order_relaxed);
    if (d < capacity)
        slots_[d].store(name, std::memory_order_relaxed);
    depth_.store(static_cast<std::uint16_t>(d + 1), std::memory_order_release);
}

// Leaves the name in its slot. Unwinding runs the guards before a handler sees the exception, so
// text() depends on names still standing above the current depth.
void CallNameStack::pop() noexcept
{
    const std::uint16_t d = depth_.load(std::memory_order_relaxed);
    depth_.store(static_cast<std::uint16_t>(d - 1), std::memory_order_release);
}

const wchar_t* CallNameStack::slot(std::size_t index) const noexcept
{
    return index < capacity ? slots_[index].load(std::memory_order_acquire) : nullptr;
}

void pushCallName(const wchar_t* name) noexcept { CallNameStack::current().push(name); }
void popCallName() noexcept { CallNameStack::current().pop(); }

Exception::Exception(std::wstring functionName, std::wstring fileName, std::uint64_t line)
    : Exception(L"Unknown description", std::move(functionName), std::move(fileName), line)
{
}

Exception::Exception(std::wstring description, std::wstring functionName, std::wstring fileName,
                     std::uint64_t line)
    : line_(line),
      description_(description.empty() ? L"Unknown description" : std::move(description)),
      functionName_(std::move(functionName)),
      fileName_(std::move(fileName)),
      stack_(CallNameStack::currentShared())
{
    // Read in the body because stackDepth_ is declared before stack_ and would be initialised
    // first. A guard in the raising function is still alive here, so its name is counted.
    stackDepth_ = stack_->depth();
}

Exception::Exception(const Exception& other)
    : std::exception(other),
      line_(other.line_),
      description_(other.description_),
      functionName_(other.functionName_),
      fileName_(other.fileName_),
      stackDepth_(other.stackDepth_),
      stack_(other.stack_)
{
}

Exception& Exception::operator=(const Exception& other)
{
    if (this != &other) {
        line_ = other.line_;
        description_ = other.description_;
        functionName_ = other.functionName_;
        fileName_ = other.fileName_;
        whatText_.clear();
        stackDepth_ = other.stackDepth_;
        stack_ = other.stack_;
    }
    return *this;
}

Exception::~Exception() = default;

std::wstring Exception::text() const
{
    static constexpr wchar_t rule[] = L"-----------------------------------\n";
    std::wstring t;
    t.reserve(256);
    t += L"\n";
    t += rule;
    t += L"An exception has been thrown!\n";
    t += L"Details:\n";
    t += rule;
    t += L"Description: ";
    t += description_;
    t += L"\nFunction name: ";
    t += functionName_;
    t += L". \n";
    t += rule;
    if (line_ != 0) {
        t += L"\nFile: ";
        t += fileName_;
        t += L"\nLine: ";
        t += std::to_wstring(line_);
    }
    t += L"\nStack unwinding:\n";
    // A depth of 600 is cut to 512, as no more names were kept. Printing runs from the innermost
    // call outwards: A calling B gives "B <= A <= << beginning of stack >>".
    std::size_t top = stackDepth_ < CallNameStack::capacity ? stackDepth_ : CallNameStack::capacity;
    while (top > 0) {
        --top;
        const wchar_t* name = stack_ ? stack_->slot(top) : nullptr;
        if (name)
            t += name;
        t += L" <= ";
    }
    t += L"<< beginning of stack >>\n";
    return t;
}

const char* Exception::what() const noexcept
{
    try {
        const std::wstring t = text();
        std::string narrow;
        narrow.reserve(t.size());
        for (wchar_t c : t) {
            const int b = std::wctob(static_cast<wint_t>(c));
            narrow += b == EOF ? '?' : static_cast<char>(b);
        }
        // Stored only once complete. The returned pointer lasts until the next what() on this
        // object, an assignment to it or its destruction.
        whatText_ = std::move(narrow);
        return whatText_.c_str();
    } catch (...) {
        return "fxl::Exception";
    }
}

} // namespace fxl

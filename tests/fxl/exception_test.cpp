/*
 * Tests that an exception shows the names of the calls that were active on its thread when it was
 * made, newest first, below its description, function, file and line. Names go on a stack that
 * each thread has for itself, either through scoped guards or through pushCallName and
 * popCallName, which must be paired by hand. The tests on the main thread share one such stack, so
 * a name left behind by one would show up in the texts and depth checks of the next. Later tests
 * carry exceptions to other threads, or keep them after their thread has ended, and expect the
 * raiser's names still.
 */
#include "fxl/exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::wstring rule = L"-----------------------------------\n";

// Builds the leading part of the expected text. File, line and call names are left to the tests,
// since those parts differ or are absent; the full stop and the space after the function name
// belong to the format.
std::wstring header(const std::wstring& description, const std::wstring& function)
{
    return L"\n" + rule + L"An exception has been thrown!\nDetails:\n" + rule + L"Description: " + description +
           L"\nFunction name: " + function + L". \n" + rule;
}

[[noreturn]] void raiseInner()
{
    FXL_CALL_NAME(L"test::inner");
    throw fxl::Exception(L"broken", FXL_AT(L"test::inner"));
}

void raiseOuter()
{
    FXL_CALL_NAME(L"test::outer");
    raiseInner();
}

// Counts matches that do not overlap, as each search resumes behind the whole previous match. The
// part must not be empty, or the position would never advance and the loop would not end.
std::size_t count(const std::wstring& text, const std::wstring& part)
{
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::wstring::npos; p = text.find(part, p + part.size()))
        ++n;
    return n;
}

TEST(ExceptionText, rendersEveryPartInOrderWithNewestCallFirst)
{
    try {
        raiseOuter();
        FAIL();
    } catch (const fxl::Exception& e) {
        // The handler runs after both functions have been left and their names popped, so the 2
        // must come from the exception and not from the live stack.
        ASSERT_EQ(e.stackDepth(), 2);
        // File and line are taken from the exception itself, so edits that shift the throw do not
        // break the comparison. The checks after it make sure that these two values are not simply
        // empty or zero.
        const std::wstring expected = header(L"broken", L"test::inner") + L"\nFile: " + e.fileName() +
                                      L"\nLine: " + std::to_wstring(e.line()) +
                                      L"\nStack unwinding:\ntest::inner <= test::outer <= << beginning of stack >>\n";
        EXPECT_EQ(e.text(), expected);
        EXPECT_NE(e.line(), 0u);
        EXPECT_NE(e.fileName().find(L"exception_test.cpp"), std::wstring::npos);
        // The wide text is narrowed here by cutting each character down, which equals a real
        // conversion only while the text, the source path included, is plain ASCII.
        EXPECT_EQ(std::string(e.what()), std::string(expected.begin(), expected.end()));
    }
    EXPECT_EQ(fxl::CallNameStack::current().depth(), 0);
}

TEST(ExceptionText, lineZeroHasNoFilePartAndEmptyStackHasNoNames)
{
    const fxl::Exception e(L"fn", L"file.cpp", 0);
    EXPECT_EQ(e.description(), L"Unknown description");
    EXPECT_EQ(e.text(), header(L"Unknown description", L"fn") +
                            L"\nStack unwinding:\n<< beginning of stack >>\n");
}

TEST(ExceptionText, emptyDescriptionBecomesTheDefault)
{
    const fxl::Exception e(L"", L"fn", L"file.cpp", 3);
    EXPECT_EQ(e.description(), L"Unknown description");
}

TEST(ExceptionText, deepNestingKeepsCountingButPrintsFromTheLastSlot)
{
    // Goes 20 names past the 512 that the text can show.
    constexpr int extra = 20;
    std::vector<std::wstring> names;
    for (int i = 0; i < 512 + extra; ++i)
        names.push_back(L"f" + std::to_wstring(i));
    // Pointers are taken only once the vector is complete: growing it may move the strings, and
    // short ones hold their characters inside the object, so earlier pointers would dangle. The
    // names also outlive the rendering further down, which happens after the pops.
    for (const auto& n : names)
        fxl::pushCallName(n.c_str());
    const fxl::Exception e(L"deep", L"fn", L"file.cpp", 0);
    // Each push needs its pop, including the 20 that found no slot, because they were counted too;
    // otherwise the depth would not return to 0.
    for (std::size_t i = 0; i < names.size(); ++i)
        fxl::popCallName();

    EXPECT_EQ(e.stackDepth(), 512 + extra);
    const std::wstring t = e.text();
    // Each printed name is followed by one separator, the oldest included, so f511 down to f0 give
    // 512. The names f512 to f531 count towards the depth of 532 but are not printed.
    EXPECT_EQ(count(t, L" <= "), 512u);
    EXPECT_NE(t.find(L"Stack unwinding:\nf511 <= f510 <= "), std::wstring::npos);
    EXPECT_NE(t.find(L"f1 <= f0 <= << beginning of stack >>\n"), std::wstring::npos);
    EXPECT_EQ(t.find(L"f512"), std::wstring::npos);
    EXPECT_EQ(fxl::CallNameStack::current().depth(), 0);
}

TEST(ExceptionText, nestedClassesUseTheDefaultDescription)
{
    struct Owner {
        FXL_EXCEPTION(Broken);
    };
    const Owner::Broken e(L"Owner::op", L"owner.cpp", 9);
    EXPECT_NE(e.text().find(L"Description: Unknown description\nFunction name: Owner::op. \n"), std::wstring::npos);
}

TEST(ExceptionText, narrowingReplacesWhatTheCodePageCannotHold)
{
    // What becomes of the accented letter depends on the code page, so only the text before it is
    // checked. The last character is expected to turn into a question mark directly before the
    // line break.
    const fxl::Exception e(L"caf\u00e9 \u4e2d", L"fn", L"file.cpp", 0);
    const std::string w = e.what();
    EXPECT_NE(w.find("Description: caf"), std::string::npos);
    EXPECT_NE(w.find("?\nFunction name: fn. \n"), std::string::npos);
}

TEST(CallNameStack, threadsPushAndPopConcurrentlyWithoutMixingTheirTexts)
{
    constexpr int threads = 8;
    constexpr int rounds = 2000;
    static const wchar_t* const outer[threads] = {L"t0.outer", L"t1.outer", L"t2.outer", L"t3.outer",
                                                  L"t4.outer", L"t5.outer", L"t6.outer", L"t7.outer"};
    static const wchar_t* const inner[threads] = {L"t0.inner", L"t1.inner", L"t2.inner", L"t3.inner",
                                                  L"t4.inner", L"t5.inner", L"t6.inner", L"t7.inner"};
    // Each thread writes only its own element, so no lock is needed, and the main thread reads
    // them after the joins.
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &failures] {
            // The newest name comes first, so thread 3 looks for "t3.inner <= t3.outer <= <<
            // beginning". A name from another thread in between would break the match.
            const std::wstring expected =
                std::wstring(L"Stack unwinding:\n") + inner[t] + L" <= " + outer[t] + L" <= << beginning";
            for (int r = 0; r < rounds; ++r) {
                try {
                    fxl::CallNameGuard g1(outer[t]);
                    fxl::CallNameGuard g2(inner[t]);
                    throw fxl::Exception(L"x", inner[t], L"f.cpp", 1);
                } catch (const fxl::Exception& e) {
                    // Both guards are gone by now, so this tests what the exception kept, while
                    // the check after the handler tests that the live stack is empty again before
                    // the next round.
                    if (e.stackDepth() != 2 || e.text().find(expected) == std::wstring::npos)
                        ++failures[t];
                }
                if (fxl::CallNameStack::current().depth() != 0)
                    ++failures[t];
            }
        });
    }
    for (auto& th : pool)
        th.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Allocates, at the end of a thread that touched it, small zeroed blocks: memory freed just
// before (such as thread storage) is handed out again and overwritten. It keeps no state, as
// its own storage may already be gone when it runs.
struct ExitAllocator {
    ~ExitAllocator()
    {
        std::vector<void*> blocks;
        // Sizes run from 8 to 71 bytes, four times over, to meet freed blocks of many small sizes.
        // All are held until the last is allocated; freeing each at once could hand out the same
        // block again and again.
        for (int i = 0; i < 256; ++i)
            blocks.push_back(std::calloc(1, 8 + i % 64));
        for (void* b : blocks)
            std::free(b);
    }
};
thread_local ExitAllocator exitAllocator;

// A thread's stack lives as long as the thread runs or an exception raised on it is kept,
// and no longer: its release at the thread's end must not read storage already freed.
TEST(CallNameStack, aThreadReleasesItsStackWhenItEnds)
{
    constexpr int threads = 100;
    // Weak pointers watch the stacks without keeping them alive, so expiry shows that the last
    // real owner has let go.
    std::vector<std::weak_ptr<fxl::CallNameStack>> stacks(threads);
    std::vector<std::exception_ptr> kept(threads);
    for (int i = 0; i < threads; ++i) {
        std::thread([&, i] {
            // This comes before the allocator is touched because thread-local objects are
            // destroyed in reverse order of construction: what is set up first here goes last.
            stacks[i] = fxl::CallNameStack::currentShared();
            static_cast<void>(&exitAllocator); // runs before the stack's reference goes
            fxl::CallNameGuard guard(L"test::thread");
            // Odd threads leave an exception behind and even ones do not: stack 4 must be gone
            // once its thread is joined, while stack 5 must live until the kept exceptions are
            // dropped. Joining at once also lets the threads use the shared vectors one at a time.
            if (i % 2) {
                try {
                    throw fxl::Exception(FXL_AT(L"test::thread"));
                } catch (...) {
                    kept[i] = std::current_exception();
                }
            }
        }).join();
    }
    for (int i = 0; i < threads; ++i)
        EXPECT_EQ(stacks[i].expired(), i % 2 == 0) << i;
    // Drops the last references to the exceptions, and with them their hold on the stacks.
    kept.clear();
    for (int i = 0; i < threads; ++i)
        EXPECT_TRUE(stacks[i].expired()) << i;
}

TEST(CallNameStack, anExceptionRenderedOnAnotherThreadShowsItsRaisersNames)
{
    std::exception_ptr raised;
    std::thread([&] {
        try {
            raiseOuter();
        } catch (...) {
            raised = std::current_exception();
        }
    }).join();
    try {
        std::rethrow_exception(raised);
    } catch (const fxl::Exception& e) {
        EXPECT_NE(e.text().find(L"test::inner <= test::outer <= <<"), std::wstring::npos);
    }
}

// A copy is the same exception: it keeps the raiser's call names wherever and whenever it is
// made, even in a thread that runs other registered calls.
TEST(ExceptionCopy, keepsTheRaisersCallNamesOnAnyThreadAtAnyDepth)
{
    const std::wstring raisersStack = L"\nStack unwinding:\ntest::inner <= test::outer <= << beginning of stack >>\n";
    const auto expectRaisers = [&](const fxl::Exception& e, const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(e.stackDepth(), 2);
        EXPECT_EQ(e.description(), L"broken");
        EXPECT_EQ(e.functionName(), L"test::inner");
        // Comparing from the stack heading to the very end shows that no name of the copying
        // thread was added on either side. If the heading were missing, substr would throw and the
        // test would fail as well.
        const std::wstring t = e.text();
        EXPECT_EQ(t.substr(t.find(L"\nStack unwinding:")), raisersStack);
    };

    std::unique_ptr<fxl::Exception> copiedAfterUnwinding;
    std::exception_ptr raised;
    std::thread([&] {
        try {
            raiseOuter();
        } catch (const fxl::Exception& e) {
            // The standard allows this pointer to refer to a copy, so the handler further down may
            // already receive one. The explicit copy next to it is made once the raising calls
            // have been left.
            raised = std::current_exception();
            copiedAfterUnwinding = std::make_unique<fxl::Exception>(e);
        }
    }).join();
    ASSERT_TRUE(copiedAfterUnwinding);
    expectRaisers(*copiedAfterUnwinding, "copied by the raiser's thread, outside the raising calls");

    // The copying thread has two names of its own, the same depth as the raiser's, so the depth
    // alone could not tell the stacks apart; the names in the text do.
    FXL_CALL_NAME(L"test::copier");
    fxl::pushCallName(L"test::copierInner");
    try {
        std::rethrow_exception(raised);
    } catch (const fxl::Exception& e) {
        const fxl::Exception copy(e);
        expectRaisers(copy, "copied by another thread inside its own calls");
        // Starts with another function name and the default description, so the assignment has to
        // replace these as well as the call names.
        fxl::Exception assigned(L"other", L"file.cpp", 1);
        assigned = e;
        expectRaisers(assigned, "assigned by another thread");
        const fxl::Exception copyOfCopy(copy);
        expectRaisers(copyOfCopy, "a copy of a copy");
    }
    fxl::popCallName();
}

} // namespace

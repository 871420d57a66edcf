// Naming a key touches no registry.
#include "fxl/os/win32/registry/key.h"

#include "fxl/exception.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fxl::os::win32::registry::Key;

// The last backslash separates the key's name from its parent; without one the parent is empty and
// the whole path is the name.
TEST(KeyReinit, splitsThePathAtItsLastBackslash)
{
    const struct {
        std::wstring path, parent, name;
    } cases[] = {
        {L"Software\\Classes", L"Software", L"Classes"},
        {L"Software", L"", L"Software"},
        {L"CLSID\\{1}\\Implemented Categories\\{2}", L"CLSID\\{1}\\Implemented Categories", L"{2}"},
    };
    for (const auto& c : cases) {
        Key key(L"HKEY_CLASSES_ROOT", c.path);
        EXPECT_EQ(key.parentPath(), c.parent) << testing::PrintToString(c.path);
        EXPECT_EQ(key.name(), c.name) << testing::PrintToString(c.path);
        EXPECT_EQ(key.path(), c.path);
        // Building a Key only takes the names apart, so it is not open yet.
        EXPECT_FALSE(key.isOpen());
    }
}

// A path needs a name after its last backslash and must not start with one.
TEST(KeyReinit, refusesEmptyPathsAndBackslashesAtTheEnds)
{
    Key key(L"HKEY_CURRENT_USER", L"Software\\Classes");
    for (const wchar_t* path : {L"Software\\", L"\\Software", L"", L"\\", L"A\\B\\"}) {
        try {
            // The same key is reused for each path, so a refusal must leave it fit for another
            // reinit.
            key.reinit(L"HKEY_CURRENT_USER", path);
            ADD_FAILURE() << "accepted " << testing::PrintToString(std::wstring(path));
        } catch (const fxl::Exception& e) {
            EXPECT_EQ(e.description(), L"Incorrect registry path.");
            EXPECT_EQ(e.functionName(), L"fxl::os::win32::registry::Key::reinit");
        }
    }
    // The constructor refuses a bad path too, so no half-made key comes about.
    EXPECT_THROW(Key(L"HKEY_CURRENT_USER", L"Software\\"), fxl::Exception);
}

// Root names must match exactly. A short form or another case is not refused but gives a null
// root, while rootName still returns the text as given.
TEST(KeyReinit, takesTheRootByName)
{
    const struct {
        const wchar_t* name;
        HKEY handle;
    } cases[] = {
        {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {L"HKEY_USERS", HKEY_USERS},
        {L"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
        {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
        {L"HKEY_DYN_DATA", HKEY_DYN_DATA},
        {L"HKEY_PERFORMANCE_TEXT", HKEY_PERFORMANCE_TEXT},
        {L"HKEY_PERFORMANCE_NLSTEXT", HKEY_PERFORMANCE_NLSTEXT},
        {L"HKCR", nullptr},
        {L"hkey_classes_root", nullptr},
    };
    Key key(L"HKEY_CURRENT_USER", L"Software");
    for (const auto& c : cases) {
        // The null expected for the last two names also shows that reinit does not keep the handle
        // of the case before.
        key.reinit(c.name, L"Software");
        EXPECT_EQ(key.rootName(), c.name);
        EXPECT_EQ(key.root(), c.handle) << testing::PrintToString(std::wstring(c.name));
    }
}

} // namespace

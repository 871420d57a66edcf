// opcclient: tries an OPC DA server from the command line.
//
//   opcclient [--progid NAME] [--inproc] [--json] COMMAND [ARGUMENTS]
//
// NAME is a ProgID or a CLSID in braces (default Korvex.OPC.1); --server is the same as
// --progid. Exit code: 0 when everything succeeded, 1 for a usage error, 2 when the server or
// an interface cannot be had, 3 when an item (or branch) failed.

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "idl/opc_constants.h"
#include "tools/opc_client/client.h"
#include "tools/opc_client/format.h"
#include "tools/opc_client/subscription.h"

// GCC 12 reports overlapping copies inside std::string concatenations that it has inlined
// (a false -Wrestrict, GCC bug 105329), depending on what else it inlines here.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace {

using opcclient::Failure;

// These values are what scripts test. exitServer also covers exceptions that reach wmain(), and
// exitItem is returned even when other items of the same command succeeded.
constexpr int exitUsage = 1;
constexpr int exitServer = 2;
constexpr int exitItem = 3;

// Kept by hand in step with parse(), which knows the options, and with Client::run(), which
// decides the commands that take them. A new option has to be entered in all three.
const wchar_t* const usageText =
    L"usage: opcclient [--progid NAME | --server NAME] [--host MACHINE | --inproc] [--json] COMMAND\n"
    L"       opcclient --help\n"
    L"  status\n"
    L"  locales\n"
    L"  error CODE [LCID]\n"
    L"  browse [BRANCH] [--flat] [--filter PATTERN]\n"
    L"  read ITEM... [--device | --max-age MS]\n"
    L"  write ITEM VALUE [--type VT]\n"
    L"  props ITEM\n"
    L"  subscribe ITEM... [--rate MS] [--deadband PCT] [--count N | --seconds S]\n";

// Text goes out as it is made: UTF-8 to files and pipes, UTF-16 to a console.
void write(HANDLE to, const std::wstring& text)
{
    DWORD mode = 0, written = 0;
    // GetConsoleMode() succeeds only for a console handle, which makes it the test for redirected
    // output.
    if (::GetConsoleMode(to, &mode)) {
        ::WriteConsoleW(to, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const std::string bytes = opcclient::utf8(text);
    ::WriteFile(to, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void out(const std::wstring& line)
{
    // Text and line end are joined first, so that each line goes out in a single write.
    write(::GetStdHandle(STD_OUTPUT_HANDLE), line + L"\r\n");
}

void outJson(const std::string& json)
{
    // The JSON is widened again because write() takes UTF-16 and chooses the encoding itself.
    // UTF-16 never needs more units than UTF-8 needs bytes (2 bytes for one unit, 4 for a
    // surrogate pair), so json.size() is always enough room and the surplus is cut off afterwards.
    std::wstring w(json.size(), L'\0');
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, json.data(), static_cast<int>(json.size()), w.data(),
                                        static_cast<int>(w.size()));
    w.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    out(w);
}

void err(const std::wstring& line)
{
    write(::GetStdHandle(STD_ERROR_HANDLE), line + L"\r\n");
}

// With --json the reason also goes out as JSON, for a caller that reads only that.
int usage(const std::wstring& why, bool json)
{
    if (json)
        outJson("{\"error\":\"usage\",\"errorText\":" + opcclient::jsonString(why) + "}");
    if (!why.empty())
        err(L"opcclient: " + why);
    write(::GetStdHandle(STD_ERROR_HANDLE), usageText);
    return exitUsage;
}

bool asksForJson(const std::vector<std::wstring>& args)
{
    // Arguments::json cannot be used after a failed parse(), which stops at the first error. In
    // "--bogus --json status" it never gets to --json, while this scan does. Like parse(), it
    // takes nothing after "--" for an option.
    for (const std::wstring& arg : args) {
        if (arg == L"--")
            return false;
        if (arg == L"--json")
            return true;
    }
    return false;
}

std::wstring widen(const std::string& text)
{
    std::wstring w;
    for (char c : text)
        w += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return w;
}

std::optional<unsigned long> parseUnsigned(const std::wstring& text)
{
    // wcstoul() would accept "-1" and wrap it to 4294967295, so a leading minus is refused
    // beforehand.
    if (text.empty() || text[0] == L'-')
        return std::nullopt;
    wchar_t* end = nullptr;
    // errno has to be cleared because wcstoul() sets it only on failure. It is also the only way
    // to tell an overflow from a genuine 0xFFFFFFFF, since both return the same number.
    errno = 0;
    const unsigned long value = std::wcstoul(text.c_str(), &end, 0);
    // The whole text must be consumed, so "10ms" is refused. The base comes from the prefix:
    // "0x10" is 16 and "010" is 8.
    if (!end || *end != L'\0' || errno == ERANGE)
        return std::nullopt;
    return value;
}

std::optional<double> parseDouble(const std::wstring& text)
{
    if (text.empty())
        return std::nullopt;
    wchar_t* end = nullptr;
    const double value = std::wcstod(text.c_str(), &end);
    // Infinity, NaN and overflows such as "1e999" end here. The range checks in parse() depend on
    // it: a NaN compares false with both limits and would pass them.
    if (!end || *end != L'\0' || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The command line, options anywhere after the program name; "--" ends them.
struct Arguments {
    std::wstring server = L"Korvex.OPC.1";
    DWORD context = CLSCTX_LOCAL_SERVER;
    std::wstring host; // another machine, through DCOM
    bool json = false;
    std::wstring command;
    std::vector<std::wstring> rest;
    // Options for the connection or the output format, such as --host and --json, are not recorded
    // here, because every command accepts them.
    std::vector<std::wstring> options; // the command options given, for the check per command
    bool flat = false;
    std::wstring filter;
    bool device = false;
    // An optional tells "not given" from a given 0, which is a valid age. read() falls back to the
    // cache when it is unset.
    std::optional<unsigned long> maxAge;
    std::optional<VARTYPE> type;
    unsigned long rate = 1000;
    // Kept apart from a deadband of 0 as well: subscribe() passes on whether one was given at all.
    std::optional<double> deadband;
    // At most one of these two may be set. With neither, a subscription runs until it is
    // interrupted.
    std::optional<unsigned long> count;
    std::optional<double> seconds;
};

// Empty when the arguments parse; otherwise why not.
std::wstring parse(const std::vector<std::wstring>& args, Arguments& a)
{
    bool options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        // Only words of three or more characters that begin with "--" are options. So "write
        // Tank.Level -5" keeps "-5" as the value, and the bare "--" gets into this branch, where
        // it switches option parsing off for item names that themselves begin with "--".
        if (!options || arg.size() < 3 || arg.rfind(L"--", 0) != 0) {
            if (options && arg == L"--") {
                options = false;
                continue;
            }
            if (a.command.empty())
                a.command = arg;
            else
                a.rest.push_back(arg);
            continue;
        }
        // Takes the next word whatever it looks like and moves the loop's index past it, so that
        // the word is not read again as an option or an item.
        auto value = [&]() -> std::optional<std::wstring> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        if (arg == L"--json") {
            a.json = true;
        } else if (arg == L"--inproc") {
            a.context = CLSCTX_INPROC_SERVER;
        } else if (arg == L"--host") {
            auto v = value();
            if (!v || v->empty())
                return arg + L" needs a machine's name or address";
            a.host = *v;
        } else if (arg == L"--progid" || arg == L"--server") {
            auto v = value();
            if (!v || v->empty())
                return arg + L" needs a ProgID or a CLSID";
            a.server = *v;
        } else if (arg == L"--flat") {
            a.flat = true;
            a.options.push_back(arg);
        } else if (arg == L"--device") {
            a.device = true;
            a.options.push_back(arg);
        } else {
            static const wchar_t* const withValue[] = {L"--filter", L"--max-age", L"--type", L"--rate",
                                                       L"--deadband", L"--count", L"--seconds"};
            // Checked before value() is called, so that a misspelt option at the end of the line
            // is reported as unknown and not as lacking a value. A new option with a value needs
            // an entry here and a branch below.
            if (std::none_of(std::begin(withValue), std::end(withValue), [&](const wchar_t* o) { return arg == o; }))
                return L"unknown option " + arg;
            auto v = value();
            if (!v)
                return arg + L" needs a value";
            a.options.push_back(arg);
            if (arg == L"--filter") {
                a.filter = *v;
            } else if (arg == L"--max-age") {
                // The assignment comes first and the test second: an unset result ends the
                // condition before the range check dereferences it.
                if (!(a.maxAge = parseUnsigned(*v)) || *a.maxAge > 0xFFFFFFFFul)
                    return L"--max-age needs milliseconds, not \"" + *v + L"\"";
            } else if (arg == L"--type") {
                if (!(a.type = opcclient::parseType(*v)))
                    return L"unknown type \"" + *v + L"\" (VT_I4, VT_R4, VT_R8, VT_BSTR, VT_BOOL, ... or a number)";
            } else if (arg == L"--rate") {
                auto r = parseUnsigned(*v);
                if (!r || *r > 0xFFFFFFFFul)
                    return L"--rate needs milliseconds, not \"" + *v + L"\"";
                a.rate = *r;
            } else if (arg == L"--deadband") {
                if (!(a.deadband = parseDouble(*v)) || *a.deadband < 0.0 || *a.deadband > 100.0)
                    return L"--deadband needs a percentage from 0 to 100, not \"" + *v + L"\"";
            } else if (arg == L"--count") {
                // Zero would never end: the callback in subscribe() drops changes once the count
                // is reached, before it gets to setting the event.
                if (!(a.count = parseUnsigned(*v)) || *a.count == 0)
                    return L"--count needs a number of data changes, not \"" + *v + L"\"";
            } else if (arg == L"--seconds") {
                // The upper limit keeps the time in milliseconds within a DWORD: 4e6 seconds are
                // 4,000,000,000, below the 4,294,967,295 that stands for INFINITE.
                if (!(a.seconds = parseDouble(*v)) || *a.seconds <= 0.0 || *a.seconds > 4e6)
                    return L"--seconds needs a positive number, not \"" + *v + L"\"";
            } else {
                return L"unknown option " + arg;
            }
        }
    }
    if (a.command.empty())
        return L"no command";
    // Checked after the loop, so that the order of the two options does not matter.
    if (!a.host.empty() && a.context == CLSCTX_INPROC_SERVER)
        return L"--host and --inproc exclude each other";
    return L"";
}

// The options a command takes; anything else given is a usage error.
bool optionsFit(const Arguments& a, std::initializer_list<const wchar_t*> allowed)
{
    // With no options recorded this holds for every command, and an empty `allowed` list refuses
    // any that were.
    return std::all_of(a.options.begin(), a.options.end(), [&](const std::wstring& o) {
        return std::any_of(allowed.begin(), allowed.end(), [&](const wchar_t* x) { return o == x; });
    });
}

template <class T>
fxl::ComPtr<T> part(IOPCServer* server, const char* name)
{
    auto p = fxl::ComPtr<T>::queryFrom(server);
    // Thrown as a Failure and not caught by the commands, so a missing interface ends in
    // exitServer, unlike an item's failure. `name` goes into the message only.
    if (!p)
        throw Failure(std::string("QueryInterface ") + name, E_NOINTERFACE);
    return p;
}

// Initialises COM for the thread that runs the command and balances it in the destructor, only if
// it succeeded. In the multithreaded apartment, callbacks arrive on COM's own threads without a
// message loop, so subscribe() can simply block in a wait.
struct Com {
    Com() { ok = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    ~Com()
    {
        if (ok)
            ::CoUninitialize();
    }
    bool ok = false;
};

// Carries out one command against a connected server. run() picks the method, each method asks the
// server for the interface it needs and prints its own result, and the return value becomes the
// exit code. Failures tied to an item are printed here and give exitItem; any other Failure passes
// out to the caller.
class Client {
public:
    Client(const Arguments& a, fxl::ComPtr<IOPCServer> server) : a_(a), server_(std::move(server)) {}

    int run()
    {
        const std::wstring& c = a_.command;
        const auto& rest = a_.rest;
        // Each test joins the name, the number of arguments and the permitted options, so a known
        // command with a wrong shape falls through to the usage message, just as an unknown one
        // does.
        if (c == L"status" && rest.empty() && optionsFit(a_, {}))
            return status();
        if (c == L"locales" && rest.empty() && optionsFit(a_, {}))
            return locales();
        if (c == L"error" && (rest.size() == 1 || rest.size() == 2) && optionsFit(a_, {}))
            return error();
        if (c == L"browse" && rest.size() <= 1 && optionsFit(a_, {L"--flat", L"--filter"}))
            return browse();
        // --device and --max-age both decide the same age parameter, so giving the two together is
        // a usage error.
        if (c == L"read" && !rest.empty() && optionsFit(a_, {L"--device", L"--max-age"}) && !(a_.device && a_.maxAge))
            return read();
        if (c == L"write" && rest.size() == 2 && optionsFit(a_, {L"--type"}))
            return writeValue();
        if (c == L"props" && rest.size() == 1 && optionsFit(a_, {}))
            return props();
        if (c == L"subscribe" && !rest.empty() &&
            optionsFit(a_, {L"--rate", L"--deadband", L"--count", L"--seconds"}) && !(a_.count && a_.seconds))
            return subscribe();
        return usage(L"wrong arguments for \"" + c + L"\"", a_.json);
    }

private:
    std::wstring errorText(HRESULT code) { return opcclient::describeError(server_.raw(), code); }

    // "0xC0040007 The item ID is not defined in the server address space."
    std::wstring codeAndText(HRESULT code)
    {
        const std::wstring hex = opcclient::hresultText(code), text = errorText(code);
        // describeError() falls back to the code itself when nobody has a text. Without this test
        // such a code would be printed twice.
        return text == hex ? hex : hex + L" " + text;
    }

    std::string errorJson(HRESULT code)
    {
        // Gives bare members without braces, so that callers can put them into an object that
        // already names the item.
        return "\"error\":" + opcclient::jsonString(opcclient::hresultText(code)) +
               ",\"errorText\":" + opcclient::jsonString(errorText(code));
    }

    // An item-level failure: the item, the code and its text.
    int itemFailure(const std::wstring& item, const Failure& f)
    {
        if (a_.json)
            outJson("{\"item\":" + opcclient::jsonString(item) + "," + errorJson(f.code()) + "}");
        else
            out(item + L": " + codeAndText(f.code()));
        // A constant result lets callers report and return in one statement.
        return exitItem;
    }

    int status()
    {
        const auto s = opcclient::getStatus(*server_.get());
        const std::wstring version = std::to_wstring(s.majorVersion) + L"." + std::to_wstring(s.minorVersion) + L"." +
                                     std::to_wstring(s.buildNumber);
        if (a_.json) {
            outJson("{\"state\":" + opcclient::jsonString(opcclient::stateName(s.state)) +
                    ",\"stateCode\":" + std::to_string(s.state) + ",\"version\":" + opcclient::jsonString(version) +
                    ",\"vendor\":" + opcclient::jsonString(s.vendor) + ",\"groups\":" + std::to_string(s.groupCount) +
                    ",\"bandWidth\":" + std::to_string(s.bandWidth) + ",\"startTime\":" + timeJson(s.startTime) +
                    ",\"currentTime\":" + timeJson(s.currentTime) + ",\"lastUpdateTime\":" + timeJson(s.lastUpdateTime) +
                    "}");
            return 0;
        }
        out(L"state: " + std::wstring(opcclient::stateName(s.state)));
        out(L"version: " + version);
        out(L"vendor: " + s.vendor);
        out(L"groups: " + std::to_wstring(s.groupCount));
        // hresultText() serves as a plain hexadecimal formatter here: 100 is printed as
        // 0x00000064.
        out(L"band width: " + opcclient::hresultText(static_cast<HRESULT>(s.bandWidth)));
        out(L"start time: " + opcclient::isoLocalTime(s.startTime));
        out(L"current time: " + opcclient::isoLocalTime(s.currentTime));
        return 0;
    }

    int locales()
    {
        auto common = part<IOPCCommon>(server_.raw(), "IOPCCommon");
        const auto ids = opcclient::availableLocales(*common.get());
        if (a_.json) {
            std::string json = "[";
            // The opening bracket alone has size 1, so the first element gets no comma. The other
            // JSON lists of this class use the same test.
            for (LCID id : ids)
                json += (json.size() > 1 ? "," : "") + std::to_string(id);
            outJson(json + "]");
            return 0;
        }
        for (LCID id : ids)
            out(std::to_wstring(id));
        return 0;
    }

    int error()
    {
        const auto code = parseUnsigned(a_.rest[0]);
        // A missing LCID counts as 0, while one that does not parse leaves the optional empty and
        // is refused below.
        const auto locale = a_.rest.size() == 2 ? parseUnsigned(a_.rest[1]) : std::optional<unsigned long>(0);
        if (!code || *code > 0xFFFFFFFFul || !locale || *locale > 0xFFFFFFFFul)
            return usage(L"CODE and LCID are numbers (0x... for hexadecimal)", a_.json);
        // The code is parsed as unsigned, so that 0xC0040007 can be typed as it is usually
        // written. The cast turns it into the negative HRESULT -1073479673.
        const auto hr = static_cast<HRESULT>(*code);
        const std::wstring text = opcclient::errorString(*server_.get(), hr, static_cast<LCID>(*locale));
        if (a_.json)
            outJson("{\"code\":" + opcclient::jsonString(opcclient::hresultText(hr)) +
                    ",\"text\":" + opcclient::jsonString(text) + "}");
        else
            out(text);
        return 0;
    }

    using Node = opcclient::BrowseNode;

    std::wstring leafDetails(const opcclient::Element& e)
    {
        if (FAILED(e.detailError))
            return L"? (" + codeAndText(e.detailError) + L")";
        return opcclient::typeName(e.type) + L"  " + opcclient::accessText(e.rights);
    }

    std::string leafJson(const opcclient::Element& e, bool withName)
    {
        // The object is left open on purpose: treeJson() may still add "children", and the caller
        // writes the closing brace.
        std::string json = "{";
        if (withName)
            json += "\"name\":" + opcclient::jsonString(e.name) + ",";
        json += "\"id\":" + opcclient::jsonString(e.id);
        if (withName) // flat entries are leaves only
            json += std::string(",\"item\":") + (e.isItem ? "true" : "false");
        if (e.isItem) {
            // A leaf whose details failed carries the error members in place of type and rights.
            // It stays in the listing and does not change the exit code of browse().
            if (FAILED(e.detailError))
                json += "," + errorJson(e.detailError);
            else
                json += ",\"type\":" + opcclient::jsonString(opcclient::typeName(e.type)) +
                        ",\"vt\":" + std::to_string(e.type) +
                        ",\"access\":" + opcclient::jsonString(opcclient::accessText(e.rights)) +
                        ",\"rights\":" + std::to_string(e.rights);
        }
        return json;
    }

    void printTree(const std::vector<Node>& nodes, int depth)
    {
        // The column is measured over the leaves of this branch only, so a long name deeper down
        // does not widen it. With "Level" and "Temperature", 5 and 11 characters long, "Level" is
        // followed by 11 - 5 + 2 = 8 spaces.
        std::size_t width = 0;
        for (const Node& n : nodes)
            if (n.element.isItem)
                width = std::max(width, n.element.name.size());
        for (const Node& n : nodes) {
            const std::wstring indent(static_cast<std::size_t>(depth) * 2, L' ');
            if (n.element.isItem) {
                out(indent + n.element.name + std::wstring(width - n.element.name.size() + 2, L' ') +
                    leafDetails(n.element));
            } else {
                out(indent + n.element.name + L"/");
                printTree(n.children, depth + 1);
            }
        }
    }

    std::string treeJson(const std::vector<Node>& nodes)
    {
        std::string json = "[";
        for (const Node& n : nodes) {
            if (json.size() > 1)
                json += ",";
            json += leafJson(n.element, true);
            // Branches get the member even when they are empty, so a reader can rely on it
            // whenever "item" is false.
            if (!n.element.isItem)
                json += ",\"children\":" + treeJson(n.children);
            json += "}";
        }
        return json + "]";
    }

    // Leaves first, then branches, each in natural order (S1, S2, S10).
    static void sortNaturally(std::vector<Node>& nodes)
    {
        // Stable, so that entries of the same kind and the same name keep the order in which the
        // server gave them.
        std::stable_sort(nodes.begin(), nodes.end(), [](const Node& x, const Node& y) {
            if (x.element.isItem != y.element.isItem)
                return x.element.isItem;
            return opcclient::naturalLess(x.element.name, y.element.name);
        });
        for (Node& n : nodes)
            sortNaturally(n.children);
    }

    void flatten(const std::vector<Node>& nodes, std::vector<const opcclient::Element*>& leaves)
    {
        for (const Node& n : nodes) {
            // The pointers lead into the tree, which must outlive `leaves` and must not be sorted
            // or changed after this. Branches themselves are left out; their leaves follow in tree
            // order.
            if (n.element.isItem)
                leaves.push_back(&n.element);
            else
                flatten(n.children, leaves);
        }
    }

    int browse()
    {
        // Asked for outside the try block: a server without this interface is a server failure,
        // while errors during browsing are charged to the branch.
        auto b = part<IOPCBrowse>(server_.raw(), "IOPCBrowse");
        const std::wstring branch = a_.rest.empty() ? L"" : a_.rest[0];
        std::vector<Node> tree;
        try {
            // The tree is complete before anything is printed, so a failure halfway yields just
            // the error and no partial listing.
            tree = opcclient::browseTree(*b.get(), branch, a_.filter);
        } catch (const Failure& f) {
            return itemFailure(branch, f);
        } catch (const opcclient::BrowseLoop& loop) {
            // A loop has no HRESULT to report, so "error" holds the word "browse" where other
            // failures have a hexadecimal code.
            if (a_.json)
                outJson("{\"item\":" + opcclient::jsonString(branch) + ",\"error\":\"browse\",\"errorText\":" +
                        opcclient::jsonString(loop.text()) + "}");
            else
                out(branch + L": " + loop.text());
            return exitItem;
        }
        sortNaturally(tree);
        if (!a_.flat) {
            if (a_.json)
                outJson(treeJson(tree));
            else
                printTree(tree, 0);
            return 0;
        }
        std::vector<const opcclient::Element*> leaves;
        flatten(tree, leaves);
        if (a_.json) {
            std::string json = "[";
            for (const opcclient::Element* e : leaves)
                json += (json.size() > 1 ? "," : "") + leafJson(*e, false) + "}";
            outJson(json + "]");
            return 0;
        }
        std::size_t width = 0;
        for (const opcclient::Element* e : leaves)
            width = std::max(width, e->id.size());
        for (const opcclient::Element* e : leaves)
            out(e->id + std::wstring(width - e->id.size() + 2, L' ') + leafDetails(*e));
        return 0;
    }

    // A time stamp as JSON: null for a zero time.
    static std::string timeJson(const FILETIME& time)
    {
        const std::wstring iso = opcclient::isoLocalTime(time);
        // Only a zero time gives the empty string. A time that cannot be converted is passed on as
        // the string "(invalid)".
        return iso.empty() ? std::string("null") : opcclient::jsonString(iso);
    }

    std::string valueFieldsJson(const VARIANT& value, WORD quality, const FILETIME& time)
    {
        // Members without braces, like errorJson(), so that read() and subscribe() can choose
        // between the two for each item.
        return "\"value\":" + opcclient::valueJson(value) +
               ",\"type\":" + opcclient::jsonString(opcclient::typeName(value.vt)) +
               ",\"quality\":" + std::to_string(quality) +
               ",\"qualityText\":" + opcclient::jsonString(opcclient::qualityText(quality)) +
               ",\"timestamp\":" + timeJson(time);
    }

    std::wstring valueFieldsText(const VARIANT& value, WORD quality, const FILETIME& time)
    {
        // A value without a text form is shown as its type in parentheses, for example
        // "(VT_NULL)".
        return opcclient::valueText(value).value_or(L"(" + opcclient::typeName(value.vt) + L")") + L"  " +
               opcclient::qualityText(quality) + L" (" + std::to_wstring(quality) + L")  " +
               opcclient::isoLocalTime(time);
    }

    int read()
    {
        auto io = part<IOPCItemIO>(server_.raw(), "IOPCItemIO");
        // --device is the same as --max-age 0, and with neither option the largest age accepts
        // whatever the cache holds.
        const DWORD maxAge = a_.device ? 0 : a_.maxAge ? static_cast<DWORD>(*a_.maxAge) : 0xFFFFFFFF;
        const auto values = opcclient::readItems(*io.get(), a_.rest, maxAge);
        int rc = 0;
        std::string json = "[";
        for (std::size_t k = 0; k < values.size(); ++k) {
            const opcclient::ItemValue& v = values[k];
            // Values and names are matched by position, which relies on readItems() answering in
            // the order of the names it was given.
            const std::wstring& item = a_.rest[k];
            // One failed item sets the exit code, but the loop goes on and the remaining items are
            // still printed.
            if (FAILED(v.error))
                rc = exitItem;
            if (a_.json) {
                json += (json.size() > 1 ? "," : "") + std::string("{\"item\":") + opcclient::jsonString(item) + "," +
                        (FAILED(v.error) ? errorJson(v.error) : valueFieldsJson(v.data, v.quality, v.time)) + "}";
            } else if (FAILED(v.error)) {
                out(item + L": " + codeAndText(v.error));
            } else {
                out(item + L" = " + valueFieldsText(v.data, v.quality, v.time));
            }
        }
        if (a_.json)
            outJson(json + "]");
        return rc;
    }

    int writeValue()
    {
        const std::wstring& item = a_.rest[0];
        auto io = part<IOPCItemIO>(server_.raw(), "IOPCItemIO");
        VARTYPE type = a_.type.value_or(VT_EMPTY);
        // The server is asked for the item's own type only when none was given. queryFrom() is
        // used directly and not part(), because a server without IOPCItemProperties can still be
        // written to: the type then stays VT_EMPTY and the text is sent as a string.
        if (!a_.type)
            if (auto properties = fxl::ComPtr<IOPCItemProperties>::queryFrom(server_.raw()))
                type = opcclient::canonicalType(*properties.get(), item);
        fxl::os::win32::com::Variant value;
        value.vt = VT_BSTR;
        value.bstrVal = ::SysAllocStringLen(a_.rest[1].data(), static_cast<UINT>(a_.rest[1].size()));
        // An empty text still gets a BSTR of length 0, so null here means that memory ran out.
        if (!value.bstrVal)
            throw Failure("SysAllocString", E_OUTOFMEMORY);
        // The text is read the same way on every machine: "3.5" is three and a half.
        if (type != VT_EMPTY && type != VT_BSTR) {
            // Converts in place, which the function permits. For VT_I2, "abc" fails as a type
            // mismatch and "70000" as an overflow; in both cases nothing is sent to the server.
            const HRESULT hr = ::VariantChangeTypeEx(&value, &value, LOCALE_INVARIANT, 0, type);
            if (FAILED(hr)) {
                if (a_.json)
                    outJson("{\"item\":" + opcclient::jsonString(item) + "," + errorJson(hr) + "}");
                else
                    out(item + L": \"" + a_.rest[1] + L"\" is no " + opcclient::typeName(type) + L": " +
                        codeAndText(hr));
                return exitItem;
            }
        }
        HRESULT result = S_OK;
        try {
            result = opcclient::writeItem(*io.get(), item, value);
        } catch (const Failure& f) {
            return itemFailure(item, f);
        }
        if (a_.json)
            outJson("{\"item\":" + opcclient::jsonString(item) + ",\"result\":" +
                    opcclient::jsonString(opcclient::hresultText(result)) +
                    ",\"resultText\":" + opcclient::jsonString(errorText(result)) + "}");
        else
            out(item + L": " + codeAndText(result));
        // Only S_OK counts as written as asked. A success code such as OPC_S_CLAMP, where the
        // server limited the value, also gives exitItem.
        return result == S_OK ? 0 : exitItem;
    }

    // What a property's value means, where a number alone says little.
    std::wstring propertyMeaning(const opcclient::ItemProperty& p)
    {
        // A value that is no integer gets no explanation. Otherwise a data type of 5 reads
        // "VT_R8", a quality of 192 "good" and access rights of 3 "read/write".
        const std::optional<LONG> n = opcclient::integerOf(p.value);
        if (!n)
            return L"";
        if (p.id == OPC_PROPERTY_DATATYPE)
            return opcclient::typeName(static_cast<VARTYPE>(*n));
        if (p.id == OPC_PROPERTY_QUALITY)
            return opcclient::qualityText(static_cast<WORD>(*n));
        if (p.id == OPC_PROPERTY_ACCESS_RIGHTS)
            return opcclient::accessText(static_cast<DWORD>(*n));
        return L"";
    }

    int props()
    {
        const std::wstring& item = a_.rest[0];
        auto properties = part<IOPCItemProperties>(server_.raw(), "IOPCItemProperties");
        std::vector<opcclient::ItemProperty> list;
        try {
            list = opcclient::itemProperties(*properties.get(), item);
        } catch (const Failure& f) {
            return itemFailure(item, f);
        }
        int rc = 0;
        std::string json = "[";
        std::size_t width = 0;
        for (const auto& p : list)
            width = std::max(width, p.description.size());
        for (const auto& p : list) {
            if (FAILED(p.error))
                rc = exitItem;
            // A failed property has no value to explain, so its value is not looked at.
            const std::wstring meaning = SUCCEEDED(p.error) ? propertyMeaning(p) : L"";
            if (a_.json) {
                json += (json.size() > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(p.id) +
                        ",\"description\":" + opcclient::jsonString(p.description) +
                        ",\"type\":" + opcclient::jsonString(opcclient::typeName(p.type));
                if (FAILED(p.error))
                    json += "," + errorJson(p.error);
                else
                    json += ",\"value\":" + opcclient::valueJson(p.value) +
                            (meaning.empty() ? "" : ",\"text\":" + opcclient::jsonString(meaning));
                json += "}";
                continue;
            }
            wchar_t id[16];
            // Right-aligned to four places; a longer number simply shifts its line. Ten digits,
            // the most a 32-bit number needs, fit the buffer.
            std::swprintf(id, 16, L"%4lu", static_cast<unsigned long>(p.id));
            std::wstring line = std::wstring(id) + L"  " + p.description +
                                std::wstring(width - p.description.size() + 2, L' ');
            if (FAILED(p.error))
                line += L"error " + codeAndText(p.error);
            else
                line += opcclient::valueText(p.value).value_or(L"(" + opcclient::typeName(p.value.vt) + L")") +
                        (meaning.empty() ? L"" : L" (" + meaning + L")");
            out(line);
        }
        if (a_.json)
            outJson(json + "]");
        return rc;
    }

    int subscribe()
    {
        const std::vector<std::wstring>& items = a_.rest;
        // Declared before `changes` and `subscription`, so that it is destroyed after both, also
        // when an exception leaves this method: the callback uses the event and the counter. The
        // event is manual-reset, so once set it stays set and a signal given before the wait
        // begins is not lost.
        struct Stop {
            HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            ~Stop() { ::CloseHandle(event); }
        } stop;
        if (!stop.event)
            throw Failure("CreateEvent", HRESULT_FROM_WIN32(::GetLastError()));
        // Set before the handler is installed, so that an early Ctrl+C already finds the event.
        stopEvent = stop.event;
        ::SetConsoleCtrlHandler(onControl, TRUE);

        // Atomic because the callback runs on COM's threads while this thread waits.
        std::atomic<unsigned long> changes{0};
        opcclient::Subscription subscription;
        subscription.start(
            *server_.get(), items, static_cast<DWORD>(a_.rate), static_cast<float>(a_.deadband.value_or(0.0)),
            a_.deadband.has_value(), [&](opcclient::DataChange&& change) {
                // Further changes may arrive between the last counted one and stop(). They are
                // dropped, so that --count 3 does not print a fourth line.
                if (a_.count && changes >= *a_.count)
                    return;
                std::wstring line;
                std::string json = "{\"transaction\":" + std::to_string(change.transaction) + ",\"items\":[";
                for (const opcclient::ItemChange& c : change.items) {
                    const std::wstring& item = items[c.item];
                    if (a_.json) {
                        // The text before the list is already longer than one character, so the
                        // last character tells whether this is the first item.
                        json += std::string(json.back() == '[' ? "" : ",") + "{\"item\":" + opcclient::jsonString(item) +
                                "," + (FAILED(c.error) ? errorJson(c.error) : valueFieldsJson(c.value, c.quality, c.time)) +
                                "}";
                    } else {
                        line += (line.empty() ? L"" : L"; ") + item + L" = " +
                                (FAILED(c.error) ? L"error " + codeAndText(c.error)
                                                 : valueFieldsText(c.value, c.quality, c.time));
                    }
                }
                if (a_.json)
                    outJson(json + "]}");
                else
                    out(line);
                // Counted after the output, so that the waiting thread wakes only when the last
                // line has been written.
                if (a_.count && ++changes >= *a_.count)
                    ::SetEvent(stopEvent);
            });
        int rc = 0;
        std::size_t added = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const HRESULT e = subscription.addErrors()[i];
            if (FAILED(e)) {
                rc = exitItem;
                // The exception object is not thrown; it only carries the code into the common
                // output.
                itemFailure(items[i], Failure("IOPCItemMgt::AddItems", e));
            } else {
                ++added;
            }
        }
        // The server may choose another rate than the one requested. The note goes to standard
        // error, which leaves the JSON lines on standard output undisturbed.
        if (subscription.revisedRate() != a_.rate)
            err(L"opcclient: the server updates every " + std::to_wstring(subscription.revisedRate()) + L" ms");
        // When the server refused every item, no change can arrive, and a wait without a limit
        // would have nothing to end it.
        if (added > 0) {
            // Seconds become milliseconds: 2.5 gives 2500. The cap lies one below INFINITE, so a
            // finite time cannot turn into an endless wait.
            const DWORD wait =
                a_.seconds ? static_cast<DWORD>(std::min(*a_.seconds * 1000.0, 4294967294.0)) : INFINITE;
            ::WaitForSingleObject(stop.event, wait);
        }
        // The subscription ends before the event pointer is cleared, because the callback signals
        // through that same pointer.
        subscription.stop();
        ::SetConsoleCtrlHandler(onControl, FALSE);
        stopEvent = nullptr;
        // Reflects the items refused at the start. Errors that come later with a change are
        // printed but do not alter it.
        return rc;
    }

    static BOOL WINAPI onControl(DWORD type)
    {
        // Windows calls this on a thread of its own. Other events are left to the next handler;
        // for Ctrl+C, returning TRUE keeps the default handler from ending the process, so that
        // subscribe() can wake up and unsubscribe.
        if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
            return FALSE;
        if (HANDLE e = stopEvent)
            ::SetEvent(e);
        return TRUE;
    }

    // Static because the console handler gets no object pointer, and atomic because it is read on
    // other threads. Null outside a subscription.
    static inline std::atomic<HANDLE> stopEvent{nullptr};

    // A reference, so the Arguments must outlive the Client. In run() they are declared first.
    const Arguments& a_;
    fxl::ComPtr<IOPCServer> server_;
};

int run(const std::vector<std::wstring>& args)
{
    Arguments a;
    if (args.size() == 1 && (args[0] == L"--help" || args[0] == L"-h" || args[0] == L"/?")) {
        write(::GetStdHandle(STD_OUTPUT_HANDLE), usageText);
        return 0;
    }
    // Parsing comes before COM and the connection, so a mistyped option is reported without
    // starting a server.
    const std::wstring why = parse(args, a);
    if (!why.empty())
        return usage(why, asksForJson(args));

    // Declared before `server` and `client`, so that the interface pointers are released before
    // CoUninitialize() is called.
    Com com;
    if (!com.ok) {
        err(L"opcclient: COM cannot be initialised");
        return exitServer;
    }
    fxl::ComPtr<IOPCServer> server;
    try {
        const CLSID clsid = opcclient::resolveServer(a.server);
        server = a.host.empty() ? opcclient::connect(clsid, a.context) : opcclient::connectTo(clsid, a.host);
    } catch (const Failure& f) {
        std::wstring line = L"opcclient: " + a.server + L": " + widen(f.what());
        // There is no server to ask yet, so the text can come only from the sources that need
        // none.
        const std::wstring text = opcclient::describeError(nullptr, f.code());
        // describeError() returns the bare code when it finds no text, and that adds nothing for a
        // reader here.
        if (text != opcclient::hresultText(f.code()))
            line += L" " + text;
        if (f.code() == CO_E_CLASSSTRING || f.code() == REGDB_E_CLASSNOTREG)
            line += L" (no such server is registered on this machine)";
        err(line);
        return exitServer;
    }
    Client client(a, server);
    try {
        return client.run();
    } catch (const Failure& f) {
        // Reached by failures that no command tied to an item, such as a missing interface or a
        // failed status call.
        err(L"opcclient: " + widen(f.what()) + L" " + opcclient::describeError(server.raw(), f.code()));
        return exitServer;
    }
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::wstring> args(argv + 1, argv + argc);
    try {
        return run(args);
    } catch (const std::exception& e) {
        // Catches what is not a Failure, such as running out of memory. Catching it also makes the
        // stack unwind, so the destructors release the server and COM.
        err(L"opcclient: " + widen(e.what()));
        return exitServer;
    }
}

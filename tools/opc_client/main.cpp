// opcclient: talks to an OPC DA server from the command line.
//
//   opcclient [--server NAME] [--inproc] COMMAND [ARGUMENTS]
//
// NAME is a ProgID or a CLSID in braces (default Korvex.OPC.1). Commands:
//   status                 the server status
//   locales                the locale ids the server accepts
//   error CODE [LCID]      the server's text for an error code (hexadecimal 0x... or decimal)
//   browse [BRANCH]        the tree below a branch (the root when none is given)
//   read ID...             value, quality and time stamp of items

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cwchar>
#include <exception>
#include <string>
#include <vector>

#include "tools/opc_client/client.h"

namespace {

int usage()
{
    std::fwprintf(stderr, L"usage: opcclient [--server NAME] [--inproc] status | locales | error CODE [LCID] | "
                          L"browse [BRANCH] | read ID...\n");
    return 1;
}

bool parseNumber(const std::wstring& text, unsigned long& value)
{
    if (text.empty())
        return false;
    wchar_t* end = nullptr;
    value = std::wcstoul(text.c_str(), &end, 0);
    return end && *end == L'\0';
}

void printTree(IOPCBrowse& browse, const std::wstring& branch, int depth)
{
    for (const opcclient::Element& e : opcclient::browseBranch(browse, branch)) {
        std::wprintf(L"%*ls%ls%ls\n", depth * 2, L"", e.name.c_str(), e.isItem ? L"" : L"/");
        if (!e.isItem)
            printTree(browse, e.id, depth + 1);
    }
}

template <class T>
fxl::ComPtr<T> part(IOPCServer* server, const char* name)
{
    auto p = fxl::ComPtr<T>::queryFrom(server);
    if (!p)
        throw opcclient::Failure(std::string("QueryInterface ") + name, E_NOINTERFACE);
    return p;
}

struct Com {
    Com() { ok = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    ~Com()
    {
        if (ok)
            ::CoUninitialize();
    }
    bool ok = false;
};

int run(const std::vector<std::wstring>& args)
{
    std::wstring server = L"Korvex.OPC.1";
    DWORD context = CLSCTX_LOCAL_SERVER;
    std::size_t i = 0;
    for (; i < args.size() && args[i].rfind(L"--", 0) == 0; ++i) {
        if (args[i] == L"--server" && i + 1 < args.size())
            server = args[++i];
        else if (args[i] == L"--inproc")
            context = CLSCTX_INPROC_SERVER;
        else
            return usage();
    }
    if (i >= args.size())
        return usage();
    const std::wstring command = args[i++];
    const std::vector<std::wstring> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

    Com com;
    if (!com.ok) {
        std::fwprintf(stderr, L"COM cannot be initialised\n");
        return 2;
    }
    auto opc = opcclient::connect(opcclient::resolveServer(server), context);

    if (command == L"status" && rest.empty()) {
        const auto s = opcclient::getStatus(*opc.get());
        std::wprintf(L"state: %ls\n", opcclient::stateName(s.state));
        std::wprintf(L"version: %u.%u.%u\n", s.majorVersion, s.minorVersion, s.buildNumber);
        std::wprintf(L"vendor: %ls\n", s.vendor.c_str());
        std::wprintf(L"groups: %lu\n", s.groupCount);
        std::wprintf(L"band width: 0x%08lX\n", s.bandWidth);
        std::wprintf(L"start time: %ls\n", opcclient::formatTime(s.startTime).c_str());
        std::wprintf(L"current time: %ls\n", opcclient::formatTime(s.currentTime).c_str());
        return 0;
    }
    if (command == L"locales" && rest.empty()) {
        auto common = part<IOPCCommon>(opc.get(), "IOPCCommon");
        for (LCID id : opcclient::availableLocales(*common.get()))
            std::wprintf(L"%lu\n", id);
        return 0;
    }
    if (command == L"error" && (rest.size() == 1 || rest.size() == 2)) {
        unsigned long code = 0;
        unsigned long locale = 0;
        if (!parseNumber(rest[0], code) || (rest.size() == 2 && !parseNumber(rest[1], locale)))
            return usage();
        std::wprintf(L"%ls\n",
                     opcclient::errorString(*opc.get(), static_cast<HRESULT>(code), static_cast<LCID>(locale)).c_str());
        return 0;
    }
    if (command == L"browse" && rest.size() <= 1) {
        printTree(*part<IOPCBrowse>(opc.get(), "IOPCBrowse").get(), rest.empty() ? L"" : rest[0], 0);
        return 0;
    }
    if (command == L"read" && !rest.empty()) {
        const auto values = opcclient::readItems(*part<IOPCItemIO>(opc.get(), "IOPCItemIO").get(), rest);
        int rc = 0;
        for (std::size_t k = 0; k < rest.size(); ++k) {
            const opcclient::ItemValue& v = values[k];
            if (FAILED(v.error)) {
                std::wprintf(L"%ls: %ls\n", rest[k].c_str(), opcclient::errorString(*opc.get(), v.error, 0).c_str());
                rc = 3;
            } else {
                std::wprintf(L"%ls = %ls  quality %u  %ls\n", rest[k].c_str(), v.value.c_str(), v.quality,
                             opcclient::formatTime(v.time).c_str());
            }
        }
        return rc;
    }
    return usage();
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::wstring> args(argv + 1, argv + argc);
    try {
        return run(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "opcclient: %s\n", e.what());
        return 2;
    }
}

/* DllRegisterServer and DllUnregisterServer that share the machine with other OPC programs.
   The OPC interfaces are standard: another vendor's proxy/stub may serve them already. An
   interface that has a proxy/stub keeps it, and unregistering removes only what names ours. */
#include <windows.h>
#include <objbase.h>
#include <rpcproxy.h>

/* The list ends with a null pointer, which is what stops the loop in forEachInterface. */
extern const ProxyFileInfo *aProxyFileList[];
extern const CLSID CLSID_PSFactoryBuffer;

/* Kept from DllMain because registration needs the path of this DLL; a null module handle would
   give the path of the host program instead. */
static HMODULE thisModule;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        thisModule = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

enum owner { ownerNone, ownerUs, ownerOther };

/* "Interface\{iid}" followed by `tail`. */
static void interfacePath(wchar_t *path, size_t size, const IID *iid, const wchar_t *tail)
{
    /* A class id in braces takes 38 characters and a terminating zero, so 40 are enough. */
    wchar_t text[40];
    StringFromGUID2(iid, text, 40);
    _snwprintf(path, size, L"Interface\\%ls%ls", text, tail);
}

/* Reads the class id registered for the interface and compares it with this DLL's. A missing or
   empty value means that the interface is free to take; text that is no class id counts as another
   owner's. */
static enum owner proxyOwner(const IID *iid)
{
    wchar_t path[128];
    wchar_t value[128];
    DWORD size = sizeof(value);
    CLSID clsid;
    LONG rc;
    interfacePath(path, 128, iid, L"\\ProxyStubClsid32");
    rc = RegGetValueW(HKEY_CLASSES_ROOT, path, NULL, RRF_RT_REG_SZ, NULL, value, &size);
    if (rc == ERROR_FILE_NOT_FOUND)
        return ownerNone;
    if (rc != ERROR_SUCCESS) /* too long or of another type: not ours */
        return ownerOther;
    if (value[0] == L'\0')
        return ownerNone;
    if (SUCCEEDED(CLSIDFromString(value, &clsid)) && IsEqualCLSID(&clsid, &CLSID_PSFactoryBuffer))
        return ownerUs;
    return ownerOther;
}

/* Creates the key if it is missing, or opens the existing one. A null name writes the key's
   default value. */
static LONG setText(const wchar_t *path, const wchar_t *name, const wchar_t *text)
{
    HKEY key;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path, 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL);
    if (rc != ERROR_SUCCESS)
        return rc;
    /* The size is in bytes and includes the terminating zero, as the registry expects for strings. */
    rc = RegSetValueExW(key, name, 0, REG_SZ, (const BYTE *)text, (DWORD)((wcslen(text) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc;
}

typedef LONG (*interfaceStep)(const IID *iid, const char *name, ULONG methods, const wchar_t *clsid);

/* Walks the interfaces of each proxy file and stops at the first step that reports an error, which
   it passes on. */
static LONG forEachInterface(interfaceStep step, const wchar_t *clsid)
{
    const ProxyFileInfo **file;
    for (file = aProxyFileList; *file; ++file) {
        unsigned short i;
        for (i = 0; i < (*file)->TableSize; ++i) {
            const CInterfaceStubVtbl *stub = (const CInterfaceStubVtbl *)(*file)->pStubVtblList[i];
            const LONG rc = step(stub->header.piid, (*file)->pNamesArray[i], stub->header.DispatchTableCount, clsid);
            if (rc != ERROR_SUCCESS)
                return rc;
        }
    }
    return ERROR_SUCCESS;
}

/* An interface served by another proxy/stub is skipped and counts as success, so it does not stop
   the registration of the rest. One that is already ours is written again, which refreshes its
   entries. */
static LONG registerInterface(const IID *iid, const char *name, ULONG methods, const wchar_t *clsid)
{
    wchar_t path[128];
    wchar_t text[128];
    LONG rc;
    if (proxyOwner(iid) == ownerOther)
        return ERROR_SUCCESS;
    interfacePath(path, 128, iid, L"");
    _snwprintf(text, 128, L"%hs", name);
    if ((rc = setText(path, NULL, text)) != ERROR_SUCCESS)
        return rc;
    interfacePath(path, 128, iid, L"\\NumMethods");
    _snwprintf(text, 128, L"%lu", (unsigned long)methods);
    if ((rc = setText(path, NULL, text)) != ERROR_SUCCESS)
        return rc;
    /* Written last, so an interface names this DLL just after its name and method count are in
       place. */
    interfacePath(path, 128, iid, L"\\ProxyStubClsid32");
    return setText(path, NULL, clsid);
}

static LONG unregisterInterface(const IID *iid, const char *name, ULONG methods, const wchar_t *clsid)
{
    wchar_t path[128];
    HKEY key;
    DWORD subkeys = 0, values = 0;
    (void)name;
    (void)methods;
    (void)clsid;
    /* Ownership has to be checked before anything is deleted, because the key removed next is the
       one that proves it. */
    if (proxyOwner(iid) != ownerUs)
        return ERROR_SUCCESS;
    interfacePath(path, 128, iid, L"\\ProxyStubClsid32");
    RegDeleteTreeW(HKEY_CLASSES_ROOT, path);
    interfacePath(path, 128, iid, L"\\NumMethods");
    RegDeleteTreeW(HKEY_CLASSES_ROOT, path);
    /* The interface key goes only when nothing else was registered in it (a type library, say). */
    interfacePath(path, 128, iid, L"");
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    RegQueryInfoKeyW(key, NULL, NULL, NULL, &subkeys, NULL, NULL, &values, NULL, NULL, NULL, NULL);
    RegCloseKey(key);
    /* The single value allowed for is the interface name that registration wrote as the default
       value. */
    if (subkeys == 0 && values <= 1)
        RegDeleteKeyW(HKEY_CLASSES_ROOT, path);
    return ERROR_SUCCESS;
}

static HRESULT fromWin32(LONG rc)
{
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32((unsigned long)rc);
}

/* Writes the class entries before the interfaces, so no interface is pointed at a class that is
   not registered yet. An error ends the work and leaves what was already written. */
HRESULT WINAPI DllRegisterServer(void)
{
    wchar_t clsid[40];
    wchar_t classPath[64];
    wchar_t dll[MAX_PATH];
    LONG rc;
    const DWORD n = GetModuleFileNameW(thisModule, dll, MAX_PATH);
    /* A result of MAX_PATH means that the path was cut off, and a cut-off path must not be
       registered. */
    if (n == 0 || n >= MAX_PATH)
        return E_FAIL;
    StringFromGUID2(&CLSID_PSFactoryBuffer, clsid, 40);
    _snwprintf(classPath, 64, L"CLSID\\%ls", clsid);
    if ((rc = setText(classPath, NULL, L"PSFactoryBuffer")) != ERROR_SUCCESS)
        return fromWin32(rc);
    _snwprintf(classPath, 64, L"CLSID\\%ls\\InprocServer32", clsid);
    if ((rc = setText(classPath, NULL, dll)) != ERROR_SUCCESS || (rc = setText(classPath, L"ThreadingModel", L"Both")) != ERROR_SUCCESS)
        return fromWin32(rc);
    return fromWin32(forEachInterface(registerInterface, clsid));
}

HRESULT WINAPI DllUnregisterServer(void)
{
    wchar_t clsid[40];
    wchar_t classPath[64];
    LONG rc;
    StringFromGUID2(&CLSID_PSFactoryBuffer, clsid, 40);
    /* The result is not needed, since unregisterInterface returns ERROR_SUCCESS on each of its
       paths and so no interface is skipped. */
    forEachInterface(unregisterInterface, clsid);
    _snwprintf(classPath, 64, L"CLSID\\%ls", clsid);
    rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, classPath);
    /* A class key that is already gone counts as success, so unregistering twice does no harm. */
    return rc == ERROR_FILE_NOT_FOUND ? S_OK : fromWin32(rc);
}

/*
 * Tells whether a path names a file, counting folders, empty paths and failed attribute queries as
 * no.
 */
#include "korvex/korvex_file.h"

#include <windows.h>

extern "C" std::int32_t kfFileExistsW(const wchar_t* path)
{
    if (!path || !*path)
        return 0;
    const DWORD attributes = ::GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? 1 : 0;
}

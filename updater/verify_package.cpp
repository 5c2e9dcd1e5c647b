// Package extraction and verifier run: the package and the embedded verifier are written to the
// temporary folder, the verifier judges the package by its exit status, and both files are deleted.

#include <wchar.h>

#include "platform/process.h"
#include "updater/updater.h"

enum { WRITE_PIECE = 4096 };

// Writes data to a new file at path in pieces of WRITE_PIECE bytes; zero when the file cannot be
// created. Write errors are left to the verifier: a short file fails its check.
static uint8_t WriteWholeFile(const wchar_t *path, const uint8_t *data, uint32_t size)
{
    PlatFile *file = PlatCreateFile(path);
    if (file == NULL)
        return 0;
    while (size != 0) {
        uint32_t piece = size > WRITE_PIECE ? (uint32_t)WRITE_PIECE : size;
        PlatWriteFile(file, data, piece);
        data += piece;
        size -= piece;
    }
    PlatCloseFile(file);
    return 1;
}

uint8_t VerifyFirmwarePackage(const uint8_t *package, uint32_t packageSize)
{
    wchar_t szTargetFolder[TEMP_PATH_BUFFER_CHARS];
    wchar_t FWFileName[TEMP_PATH_BUFFER_CHARS];
    wchar_t VerifierFileName[TEMP_PATH_BUFFER_CHARS];
    uint32_t VerifyResult = 1;
    uint8_t verdict = 0;

    // The folder's length is checked before any path is built from it: a folder that cannot be
    // obtained, or too long for the quoted command line, is a negative verdict with nothing written.
    // Offered no more room than that, the platform does not even make a private folder too long.
    // Every negative verdict that is not the verifier's own leaves one debugger-output line with its
    // reason: the platform gives it where it fails, this function where it refuses.
    uint32_t folderLength = PlatGetTempPath(TEMP_FOLDER_MAX_CHARS + 1, szTargetFolder);
    if (folderLength == 0)
        return 0;
    if (folderLength > TEMP_FOLDER_MAX_CHARS || wcslen(szTargetFolder) != folderLength) {
        PlatDebugOutput(L"VerifyFirmwarePackage: the temporary folder's path is too long\n");
        return 0;
    }
    // A quotation mark in the folder (legal on POSIX) would shift the arguments of a quoted command
    // line: the verifier could be handed another file than the one written here.
    if (wcschr(szTargetFolder, L'"') != NULL) {
        PlatDebugOutput(L"VerifyFirmwarePackage: the temporary folder's path holds a quotation mark\n");
        return 0;
    }

    swprintf(FWFileName, TEMP_PATH_BUFFER_CHARS, L"%lsFW.bin", szTargetFolder);
    swprintf(VerifierFileName, TEMP_PATH_BUFFER_CHARS, L"%lsPKGAUTH.EXE", szTargetFolder);
    if (!WriteWholeFile(FWFileName, package, packageSize))
        return 0;

    uint32_t verifierSize = 0;
    const uint8_t *verifier = (const uint8_t *)PlatFindEmbeddedData(VERIFIER_RESOURCE_ID, &verifierSize);
    if (verifier == NULL) {
        PlatDebugOutput(L"VerifyFirmwarePackage: the embedded verifier cannot be loaded\n");
        PlatDeleteFile(FWFileName);
        return 0;
    }
    if (!WriteWholeFile(VerifierFileName, verifier, verifierSize)) {
        PlatDeleteFile(FWFileName);
        return 0;
    }

    // The verifier gets the package's path as its one argument ("<verifier>" "<package>" on a
    // system that takes a command line), and at most PLAT_CHILD_WAIT_LIMIT_MS to give its verdict.
    if (PlatRunChild(VerifierFileName, FWFileName, &VerifyResult) && VerifyResult == 0)
        verdict = 1;
    PlatDeleteFile(FWFileName);
    PlatDeleteFile(VerifierFileName);
    return verdict;
}

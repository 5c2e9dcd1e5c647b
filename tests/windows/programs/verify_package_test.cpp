// VerifyFirmwarePackage on the Windows process services, in the cases a whole run on the simulated
// machine cannot reach: a damaged package, a verifier that refuses, one that cannot start, a
// temporary folder with blanks or one that does not exist. The package is the real embedded one
// (RCDATA 101); the verifier is the embedded one (RCDATA 104) or a stand-in program served in its
// place. After every case neither FW.bin nor PKGAUTH.EXE may be left in the temporary folder.
//
// Prints one line per case and exits with 1 when any case failed.
#include <windows.h>

#include <stdio.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "platform/hooks.h"
#include "platform/process.h"
#include "platform/win/win.h"
#include "updater/updater.h"

namespace {

// The user's temporary folder of a case. Longest: exactly as long as it may be (the run's private
// folder inside it then reaches the 118 characters the command line leaves); TooLong: one more.
enum class Folder { Plain, WithBlanks, Missing, Longest, TooLong };

enum { LONGEST_TEMP_FOLDER = TEMP_FOLDER_MAX_CHARS - 15 };

struct Case {
    const char *name;
    void (*damage)(std::vector<uint8_t> &package);  // nullptr: the package as embedded
    uint32_t cutTo;                                   // 0: the whole package
    const wchar_t *verifier;                          // stand-in program, nullptr: the embedded verifier
    Folder folder;
    uint8_t verdict;                                  // expected: non-zero authentic
    // Debugger-output lines expected: one with the reason for a refusal the verifier did not give.
    int debugLines;
    const wchar_t *planted = nullptr;                 // a file put into the run's private folder first
};

void FlipImageByte(std::vector<uint8_t> &package) { package[IMAGE_OFFSET + 0x12345] ^= 0x01; }
void FlipSignatureByte(std::vector<uint8_t> &package) { package[PACKAGE_SIZE - 10] ^= 0x80; }
void ZeroLengthField(std::vector<uint8_t> &package) { package[0] = package[1] = package[2] = package[3] = 0; }

const Case kCases[] = {
    {"shipped package, embedded verifier", nullptr, 0, nullptr, Folder::Plain, 1, 0},
    {"shipped package, temporary folder with blanks", nullptr, 0, nullptr, Folder::WithBlanks, 1, 0},
    {"one image byte changed", FlipImageByte, 0, nullptr, Folder::Plain, 0, 0},
    {"one signature byte changed", FlipSignatureByte, 0, nullptr, Folder::Plain, 0, 0},
    {"length field zero", ZeroLengthField, 0, nullptr, Folder::Plain, 0, 0},
    {"package cut after the image", nullptr, IMAGE_OFFSET + IMAGE_LENGTH, nullptr, Folder::Plain, 0, 0},
    {"damaged package, temporary folder with blanks", FlipImageByte, 0, nullptr, Folder::WithBlanks, 0, 0},
    {"verifier exits with 1", nullptr, 0, L"kx28t-fake-verifier-1.exe", Folder::Plain, 0, 0},
    {"verifier exits with 256 (low byte 0)", nullptr, 0, L"kx28t-fake-verifier-256.exe", Folder::Plain, 0, 0},
    {"verifier exits with 0 on a damaged package", FlipImageByte, 0, L"kx28t-fake-verifier-0.exe", Folder::Plain, 1, 0},
    {"verifier is not a program", nullptr, 0, L"", Folder::Plain, 0, 1},
    {"temporary folder does not exist", nullptr, 0, nullptr, Folder::Missing, 0, 1},
    {"temporary folder as long as it may be", nullptr, 0, nullptr, Folder::Longest, 1, 0},
    {"temporary folder one character longer", nullptr, 0, nullptr, Folder::TooLong, 0, 1},
    {"FW.bin planted in the private folder", nullptr, 0, nullptr, Folder::Plain, 0, 1, L"FW.bin"},
    {"PKGAUTH.EXE planted in the private folder", nullptr, 0, nullptr, Folder::Plain, 0, 1, L"PKGAUTH.EXE"},
};

const char kPlanted[] = "planted by someone else";

std::vector<std::wstring> g_debugLines;

void KeepDebugLine(const wchar_t *text) { g_debugLines.push_back(text); }

// What is in folder (names, blank-separated), without "." and "..".
std::string Contents(const std::wstring &folder)
{
    std::string names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((folder + L"*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) {
            char name[MAX_PATH * 2];
            snprintf(name, sizeof(name), "%ls", found.cFileName);
            names += std::string(" ") + name;
        }
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

// The run's private folder as the updater will use it: under folder, "kx28t-" and 8 hex digits.
bool IsPrivateFolderOf(const std::wstring &path, const std::wstring &folder)
{
    if (path.size() != folder.size() + 15 || path.compare(0, folder.size(), folder) != 0 ||
        path.compare(folder.size(), 6, L"kx28t-") != 0 || path.back() != L'\\') {
        return false;
    }
    for (size_t i = folder.size() + 6; i < path.size() - 1; i++) {
        if (!iswxdigit(path[i])) {
            return false;
        }
    }
    return true;
}

std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

bool ReadWholeFile(const std::wstring &path, std::vector<uint8_t> &out)
{
    FILE *f = _wfopen(path.c_str(), L"rb");
    if (f == NULL) {
        return false;
    }
    uint8_t piece[65536];
    size_t n;
    while ((n = fread(piece, 1, sizeof(piece), f)) > 0) {
        out.insert(out.end(), piece, piece + n);
    }
    fclose(f);
    return true;
}

bool Exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void SetTempFolder(const std::wstring &folder)
{
    SetEnvironmentVariableW(L"TMP", folder.c_str());
    SetEnvironmentVariableW(L"TEMP", folder.c_str());
}

// The descriptor the run's private folder is created with lets in only the running user, the
// Administrators and SYSTEM, each with full control inherited by its files, and nothing inherited
// from the folder it is in. Windows enforces it on the folder; Wine keeps no such descriptor on its
// folders, so it is read here as the platform builds it. 1 on failure.
int CheckPrivateFolderSecurity()
{
    std::string problems;
    PlatWinPrivateSecurity security;
    BOOL present = FALSE, defaulted = FALSE;
    ACL *dacl = NULL;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!PlatWinBuildPrivateSecurity(&security) || !IsValidSecurityDescriptor(&security.descriptor) ||
        !GetSecurityDescriptorDacl(&security.descriptor, &present, &dacl, &defaulted) || !present ||
        dacl == NULL || !GetSecurityDescriptorControl(&security.descriptor, &control, &revision)) {
        problems += " no DACL;";
    } else {
        BYTE user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
        BYTE administrators[SECURITY_MAX_SID_SIZE], system[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof administrators, systemSize = sizeof system, needed = 0;
        HANDLE token = NULL;
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
        GetTokenInformation(token, TokenUser, user, sizeof user, &needed);
        CloseHandle(token);
        CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, administrators, &size);
        CreateWellKnownSid(WinLocalSystemSid, NULL, system, &systemSize);
        PSID expected[3] = {((TOKEN_USER *)user)->User.Sid, administrators, system};
        if (dacl->AceCount != 3) {
            problems += " " + std::to_string(dacl->AceCount) + " entries in the DACL;";
        }
        for (DWORD i = 0; i < dacl->AceCount && i < 3; i++) {
            ACCESS_ALLOWED_ACE *ace = NULL;
            if (!GetAce(dacl, i, (void **)&ace) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
                ace->Mask != FILE_ALL_ACCESS ||
                (ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) !=
                    (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) ||
                !EqualSid((PSID)&ace->SidStart, expected[i])) {
                problems += " entry " + std::to_string(i) + " of the DACL is not the expected one;";
            }
        }
        if ((control & SE_DACL_PROTECTED) == 0) {
            problems += " the DACL would inherit from the folder around it;";
        }
    }
    // The label: the run's own integrity level, no write up, inherited.
    ACL *sacl = NULL;
    if (!GetSecurityDescriptorSacl(&security.descriptor, &present, &sacl, &defaulted) || !present || sacl == NULL ||
        sacl->AceCount != 1) {
        problems += " no integrity label;";
    } else {
        BYTE level[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_MANDATORY_LABEL)];
        DWORD needed = 0;
        HANDLE token = NULL;
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
        GetTokenInformation(token, TokenIntegrityLevel, level, sizeof level, &needed);
        CloseHandle(token);
        SYSTEM_MANDATORY_LABEL_ACE *ace = NULL;
        if (!GetAce(sacl, 0, (void **)&ace) || ace->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE ||
            ace->Mask != SYSTEM_MANDATORY_LABEL_NO_WRITE_UP ||
            (ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) !=
                (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) ||
            !EqualSid((PSID)&ace->SidStart, ((TOKEN_MANDATORY_LABEL *)level)->Label.Sid)) {
            problems += " the integrity label is not the run's own level with no write up;";
        }
    }
    if (problems.empty()) {
        printf("ok: the private folder's security descriptor\n");
        return 0;
    }
    printf("FAIL: the private folder's security descriptor:%s\n", problems.c_str());
    return 1;
}

// What the folder hook does the moment the run's private folder has been made: it tries to rename
// the folder away, puts another under its name holding a verifier of its own (one that accepts
// anything), and tries to remove the run's folder.
struct SwapAttempt {
    std::wstring folder;   // the private folder the hook saw, with its trailing backslash
    std::wstring movedTo;  // where it is to be renamed to
    std::wstring standIn;  // the planted verifier's program file
    bool renamed = false;
    bool removed = false;
} g_swap;

void SwapFolder(const wchar_t *folder)
{
    g_swap.folder = folder;
    std::wstring bare = g_swap.folder.substr(0, g_swap.folder.size() - 1);
    g_swap.renamed = MoveFileW(bare.c_str(), g_swap.movedTo.c_str()) != 0;
    if (g_swap.renamed) {
        CreateDirectoryW(bare.c_str(), NULL);
        CopyFileW(g_swap.standIn.c_str(), (g_swap.folder + L"PKGAUTH.EXE").c_str(), TRUE);
    }
    g_swap.removed = !g_swap.renamed && RemoveDirectoryW(bare.c_str()) != 0;
}

// The run's private folder is held from its creation to its removal: it can be neither renamed
// away nor removed behind the run's back, so a damaged package is judged by the run's own verifier
// in the run's own folder (negative), and the folder goes with its last file. 1 on failure.
int CheckHeldFolder(const std::wstring &base, const std::vector<uint8_t> &package)
{
    std::wstring temp = base + L"held\\";
    CreateDirectoryW(temp.c_str(), NULL);
    SetTempFolder(temp);
    g_swap = SwapAttempt();
    g_swap.movedTo = temp + L"moved";
    g_swap.standIn = ProgramFolder() + L"kx28t-fake-verifier-0.exe";
    std::vector<uint8_t> damaged(package);
    FlipImageByte(damaged);
    PlatSetTempFolderHook(SwapFolder);
    uint8_t verdict = VerifyFirmwarePackage(damaged.data(), (uint32_t)damaged.size());
    PlatSetTempFolderHook(NULL);

    std::string problems;
    if (!IsPrivateFolderOf(g_swap.folder, temp)) {
        problems += " no private folder of the run;";
    }
    if (g_swap.renamed) {
        problems += " the folder was renamed away;";
    }
    if (g_swap.removed) {
        problems += " the folder was removed;";
    }
    if (verdict != 0) {
        problems += " the damaged package was accepted;";
    }
    std::string left = Contents(temp);
    if (!left.empty()) {
        problems += " left in the temporary folder:" + left + ";";
    }
    // Whatever the swap put there goes too, so that the case can run again.
    DeleteFileW((g_swap.folder + L"PKGAUTH.EXE").c_str());
    RemoveDirectoryW(g_swap.folder.c_str());
    DeleteFileW((g_swap.movedTo + L"\\FW.bin").c_str());
    DeleteFileW((g_swap.movedTo + L"\\PKGAUTH.EXE").c_str());
    RemoveDirectoryW(g_swap.movedTo.c_str());
    RemoveDirectoryW(temp.c_str());
    if (problems.empty()) {
        printf("ok: the private folder is held\n");
        return 0;
    }
    printf("FAIL: the private folder is held:%s\n", problems.c_str());
    return 1;
}

}  // namespace

int main()
{
    PlatProcessInit();

    uint32_t embeddedSize = 0;
    const uint8_t *embedded = (const uint8_t *)PlatFindEmbeddedData(PACKAGE_RESOURCE_ID, &embeddedSize);
    if (embedded == NULL || embeddedSize != PACKAGE_SIZE) {
        printf("FAIL: embedded package: %s, %lu bytes\n", embedded ? "found" : "missing", (unsigned long)embeddedSize);
        return 1;
    }

    wchar_t systemTemp[MAX_PATH];
    GetTempPathW(MAX_PATH, systemTemp);
    const std::wstring base = std::wstring(systemTemp) + L"kx28t-verify-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(base.c_str(), NULL);
    const std::wstring programs = ProgramFolder();

    int failures = 0;
    int index = 0;
    for (const Case &c : kCases) {
        index++;
        std::vector<uint8_t> package(embedded, embedded + embeddedSize);
        if (c.damage != nullptr) {
            c.damage(package);
        }
        if (c.cutTo != 0) {
            package.resize(c.cutTo);
        }

        std::vector<uint8_t> verifier;
        if (c.verifier != nullptr) {
            if (c.verifier[0] == L'\0') {
                verifier.assign(4096, 0x5A);
            } else if (!ReadWholeFile(programs + c.verifier, verifier)) {
                printf("FAIL: %s: stand-in verifier %ls not found next to this program\n", c.name, c.verifier);
                failures++;
                continue;
            }
            PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, verifier.data(), (uint32_t)verifier.size());
        }

        std::wstring folder = base + (c.folder == Folder::WithBlanks ? L"with blanks " : L"case") + std::to_wstring(index) + L"\\";
        if (c.folder == Folder::Longest || c.folder == Folder::TooLong) {
            size_t wanted = LONGEST_TEMP_FOLDER + (c.folder == Folder::TooLong ? 1 : 0);
            folder = folder.substr(0, folder.size() - 1) + std::wstring(wanted - folder.size(), L'x') + L"\\";
        }
        if (c.folder != Folder::Missing) {
            CreateDirectoryW(folder.c_str(), NULL);
        }
        SetTempFolder(folder);

        std::string problems;
        std::wstring privateFolder;
        if (c.planted != nullptr) {
            // The run's private folder is made by the first look at the temporary folder, and kept.
            wchar_t made[TEMP_PATH_BUFFER_CHARS];
            uint32_t length = PlatGetTempPath(TEMP_PATH_BUFFER_CHARS, made);
            privateFolder.assign(made, length);
            if (!IsPrivateFolderOf(privateFolder, folder)) {
                problems += " no private folder of the run;";
            }
            FILE *f = _wfopen((privateFolder + c.planted).c_str(), L"wb");
            if (f != NULL) {
                fputs(kPlanted, f);
                fclose(f);
            }
        }

        g_debugLines.clear();
        PlatSetDebugHook(KeepDebugLine);
        uint8_t verdict = VerifyFirmwarePackage(package.data(), (uint32_t)package.size());
        PlatSetDebugHook(NULL);

        SetTempFolder(systemTemp);
        if (c.verifier != nullptr) {
            // A null override gives the embedded verifier back.
            uint32_t realSize = 0;
            PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, NULL, 0);
            const void *real = PlatFindEmbeddedData(VERIFIER_RESOURCE_ID, &realSize);
            if (real == NULL) {
                printf("FAIL: %s: embedded verifier no longer found\n", c.name);
                failures++;
            }
        }

        if ((verdict != 0) != (c.verdict != 0)) {
            problems += std::string(" verdict ") + (verdict ? "authentic" : "refused") + ", expected " +
                        (c.verdict ? "authentic" : "refused") + ";";
        }
        if ((int)g_debugLines.size() != c.debugLines) {
            problems += " " + std::to_string(g_debugLines.size()) + " debugger-output lines, expected " +
                        std::to_string(c.debugLines) + ":";
            for (const std::wstring &line : g_debugLines) {
                char text[512];
                snprintf(text, sizeof(text), " %ls", line.c_str());
                problems += text;
            }
            problems += ";";
        }
        if (c.planted != nullptr) {
            // The planted file is neither written nor taken away; everything else is gone.
            std::vector<uint8_t> kept;
            if (!ReadWholeFile(privateFolder + c.planted, kept) ||
                std::string(kept.begin(), kept.end()) != kPlanted) {
                problems += " the planted file was changed;";
            }
            std::string others = Contents(privateFolder);
            char plantedName[32];
            snprintf(plantedName, sizeof(plantedName), " %ls", c.planted);
            if (others != plantedName) {
                problems += " the private folder holds" + others + ";";
            }
            // The run holds its folder until it goes with the last file deleted through the platform.
            PlatDeleteFile((privateFolder + c.planted).c_str());
        }
        std::string left = Contents(folder);
        if (!left.empty()) {
            problems += " left in the temporary folder:" + left + ";";
        }
        if (c.folder == Folder::Missing && Exists(folder)) {
            problems += " the missing temporary folder was created;";
        }
        RemoveDirectoryW(folder.c_str());

        if (problems.empty()) {
            printf("ok: %s\n", c.name);
        } else {
            printf("FAIL: %s:%s\n", c.name, problems.c_str());
            failures++;
        }
    }
    failures += CheckPrivateFolderSecurity();
    failures += CheckHeldFolder(base, std::vector<uint8_t>(embedded, embedded + embeddedSize));
    SetTempFolder(systemTemp);
    RemoveDirectoryW(base.c_str());
    printf("%d of %d cases failed\n", failures, (int)(sizeof(kCases) / sizeof(kCases[0])) + 2);
    fflush(stdout);
    return failures == 0 ? 0 : 1;
}

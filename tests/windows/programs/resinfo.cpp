// Prints what Windows itself reads from an executable's resources, for the checks of the release
// executables: the manifest (RT_MANIFEST 1) as it is stored, then the version resource through the
// version API: the fixed file and product versions, the first translation and its strings.
//
//   kx28t-resinfo FILE     exit status 0, or 1 when the file or a resource cannot be read
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: kx28t-resinfo FILE\n");
        return 1;
    }
    const char *path = argv[1];
    // The manifest's bytes as they are stored: no line feed widened.
    _setmode(_fileno(stdout), _O_BINARY);

    // As data only: nothing of the file runs, and a 32-bit file can be read from a 64-bit program.
    HMODULE module = LoadLibraryExA(path, NULL, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == NULL) {
        printf("cannot load %s: error %u\n", path, (unsigned)GetLastError());
        return 1;
    }
    HRSRC manifest = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    if (manifest == NULL) {
        printf("no manifest\n");
    } else {
        const char *text = (const char *)LockResource(LoadResource(module, manifest));
        printf("manifest:\n");
        fwrite(text, 1, SizeofResource(module, manifest), stdout);
        printf("\n");
    }
    FreeLibrary(module);

    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    static char info[65536];
    if (size == 0 || size > sizeof(info) || !GetFileVersionInfoA(path, 0, size, info)) {
        printf("no version resource\n");
        return 1;
    }
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    if (!VerQueryValueA(info, "\\", (void **)&fixed, &length) || fixed->dwSignature != 0xFEEF04BD) {
        printf("no fixed version information\n");
        return 1;
    }
    printf("file version %u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwFileVersionMS),
           (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
           (unsigned)LOWORD(fixed->dwFileVersionLS));
    printf("product version %u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwProductVersionMS),
           (unsigned)LOWORD(fixed->dwProductVersionMS), (unsigned)HIWORD(fixed->dwProductVersionLS),
           (unsigned)LOWORD(fixed->dwProductVersionLS));
    printf("file type %u\n", (unsigned)fixed->dwFileType);

    WORD *translation = NULL;
    if (!VerQueryValueA(info, "\\VarFileInfo\\Translation", (void **)&translation, &length) || length < 4) {
        printf("no translation\n");
        return 1;
    }
    printf("translation %04x %04x\n", translation[0], translation[1]);
    const char *names[] = {"CompanyName",      "FileDescription", "FileVersion",   "InternalName",
                           "OriginalFilename", "ProductName",     "ProductVersion"};
    for (const char *name : names) {
        char query[128];
        snprintf(query, sizeof(query), "\\StringFileInfo\\%04x%04x\\%s", translation[0], translation[1], name);
        char *value = NULL;
        if (VerQueryValueA(info, query, (void **)&value, &length) && value != NULL) {
            printf("%s=%s\n", name, value);
        } else {
            printf("%s missing\n", name);
        }
    }
    return 0;
}

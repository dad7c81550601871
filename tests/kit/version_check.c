/*
 * Reads back the VERSIONINFO resource of each deliverable named on the command line
 * the way an installer or the file's properties would, through GetFileVersionInfoW.
 *
 *   version_check.exe VERSION PATH NAME DESCRIPTION [PATH NAME DESCRIPTION ...]
 *
 * Prints one line per file and exits with 0 when every field matches.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

/* Counts every mismatch over all the files checked; main turns any count above 0 into exit code 1. */
static int failures = 0;

/* Looks the field up in one fixed string table. A missing table or field counts as one failure,
   and a different value counts as another; each is printed with the file and the field. */
static void expectText(const wchar_t *file, const void *info, const wchar_t *field, const wchar_t *expected) {
  wchar_t query[128];
  swprintf(query, sizeof query / sizeof query[0], L"\\StringFileInfo\\040904B0\\%ls", field);
  wchar_t *value = NULL;
  UINT length = 0;
  if (!VerQueryValueW(info, query, (void **)&value, &length) || !value) {
    wprintf(L"FAILED %ls: no %ls\n", file, field);
    ++failures;
    return;
  }
  if (wcscmp(value, expected) != 0) {
    wprintf(L"FAILED %ls: %ls is \"%ls\", expected \"%ls\"\n", file, field, value, expected);
    ++failures;
  }
}

/* The fixed block must carry major.minor.patch with a zero fourth part, for both the file and the
   product version. The string fields must equal the given texts, and OriginalFilename must equal
   the file's own base name. */
static void check(const wchar_t *version, const wchar_t *path, const wchar_t *name, const wchar_t *description) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) {
    wprintf(L"FAILED %ls: no version resource (error %lu)\n", path, (unsigned long)GetLastError());
    ++failures;
    return;
  }
  void *info = malloc(size);
  /* info is freed on this path too; free(NULL) is allowed when malloc failed. */
  if (!info || !GetFileVersionInfoW(path, 0, size, info)) {
    wprintf(L"FAILED %ls: GetFileVersionInfoW\n", path);
    ++failures;
    free(info);
    return;
  }
  unsigned major = 0, minor = 0, patch = 0;
  /* Missing parts stay 0. Example: "1.2.3" gives MS 0x00010002 and LS 0x00030000, and "1.2" gives
     LS 0. */
  swscanf(version, L"%u.%u.%u", &major, &minor, &patch);
  VS_FIXEDFILEINFO *fixed = NULL;
  UINT length = 0;
  /* The block is used only if it is at least a full VS_FIXEDFILEINFO and carries its signature. */
  if (!VerQueryValueW(info, L"\\", (void **)&fixed, &length) || length < sizeof *fixed ||
      fixed->dwSignature != VS_FFI_SIGNATURE) {
    wprintf(L"FAILED %ls: no fixed file information\n", path);
    ++failures;
  } else {
    const DWORD ms = (DWORD)(major << 16 | minor), ls = (DWORD)(patch << 16);
    if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls || fixed->dwProductVersionMS != ms ||
        fixed->dwProductVersionLS != ls) {
      wprintf(L"FAILED %ls: fixed version %lx.%lx, expected %lx.%lx\n", path, (unsigned long)fixed->dwFileVersionMS,
              (unsigned long)fixed->dwFileVersionLS, (unsigned long)ms, (unsigned long)ls);
      ++failures;
    }
  }
  /* The base name starts after the last separator of either kind: out/bin\qv.exe gives qv.exe, and
     a path with no separator is used as it is. */
  const wchar_t *base = wcsrchr(path, L'\\');
  const wchar_t *slash = wcsrchr(path, L'/');
  if (!base || (slash && slash > base)) base = slash;
  base = base ? base + 1 : path;
  expectText(path, info, L"FileVersion", version);
  expectText(path, info, L"ProductVersion", version);
  expectText(path, info, L"InternalName", name);
  expectText(path, info, L"OriginalFilename", base);
  expectText(path, info, L"FileDescription", description);
  wprintf(L"%ls %ls: %ls\n", base, version, description);
  free(info);
}

int wmain(int argc, wchar_t **argv) {
  /* Needs the version plus one or more whole PATH NAME DESCRIPTION triples, so argc must be 5, 8,
     11 and so on; anything else exits with code 2. */
  if (argc < 5 || (argc - 2) % 3 != 0) {
    fwprintf(stderr, L"usage: version_check VERSION PATH NAME DESCRIPTION ...\n");
    return 2;
  }
  for (int i = 2; i + 2 < argc; i += 3) check(argv[1], argv[i], argv[i + 1], argv[i + 2]);
  return failures == 0 ? 0 : 1;
}

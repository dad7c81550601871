// Writes a file the way a game does with plain file calls: opened without sharing its
// deletion, written in two parts with a pause between, then closed. Usage:
//   relay_game_writer <path> <pause ms> <first part> <second part>
// Each part may hold "\n" for a line break. Exit code 0 when both parts were written.
// With --shared first, the file is opened sharing its deletion too, as the file calls of
// several language runtimes do by default, so it can be renamed while it is being written.
// Or holds a file open for reading the way a game reads one, sharing neither its writing
// nor its deletion, and creates <marker> once it holds it:
//   relay_game_writer --hold <path> <hold ms> <marker>
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::string toUtf8(const wchar_t* text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(bytes > 0 ? static_cast<size_t>(bytes - 1) : 0, '\0');
  if (bytes > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  std::string unescaped;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == 'n') {
      unescaped += '\n';
      ++i;
    } else {
      unescaped += out[i];
    }
  }
  return unescaped;
}

bool writePart(HANDLE file, const std::string& part) {
  DWORD written = 0;
  return WriteFile(file, part.data(), static_cast<DWORD>(part.size()), &written, nullptr) && written == part.size();
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** const arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  wchar_t** argv = arguments;
  if (!argv || count < 5) return 2;
  DWORD writerSharing = FILE_SHARE_READ;
  if (std::wstring(argv[1]) == L"--shared") {
    writerSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    ++argv;
    --count;
  }
  if (count != 5) return 2;
  if (std::wstring(argv[1]) == L"--hold") {
    HANDLE held = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (held == INVALID_HANDLE_VALUE) return 3;
    HANDLE marker = CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    Sleep(static_cast<DWORD>(_wtoi(argv[3])));
    CloseHandle(held);
    LocalFree(arguments);
    return 0;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_WRITE, writerSharing, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  bool ok = writePart(file, toUtf8(argv[3]));
  Sleep(static_cast<DWORD>(_wtoi(argv[2])));
  ok = ok && writePart(file, toUtf8(argv[4]));
  CloseHandle(file);
  LocalFree(arguments);
  return ok ? 0 : 4;
}

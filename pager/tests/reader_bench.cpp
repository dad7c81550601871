// Prints how long the real qv_pager.dll takes to show a whole large book, to close it,
// and what one hr_reader_poll costs while the window is idle. Run under Wine and Xvfb
// from a writable folder: it writes its book and hand-off files there and removes them.
#include <windows.h>

#include <cstdio>
#include <string>

#include "reader_library.h"
#include "text_bytes.h"
#include "common/utf16.h"

namespace {

double nowMs() {
  static const double ticksPerMs = [] {
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / ticksPerMs;
}

bool writeFile(const wchar_t* name, const std::string& bytes) {
  HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD written = 0;
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

// Prose-like lines of about 70 bytes with LF ends (the library rewrites them), some of
// them with accented letters, up to the wanted size.
std::string makeBook(size_t bytes) {
  std::string book;
  book.reserve(bytes + 128);
  for (int line = 0; book.size() < bytes; ++line) {
    book += "Line " + std::to_string(line) +
            (line % 7 == 0 ? ": caf\xC3\xA9, na\xC3\xAFve, \xC3\xA9t\xC3\xA9 and the r\xC3\xA9sum\xC3\xA9 of it.\n"
                           : ": the quick brown fox jumps over the lazy dog again.\n");
  }
  return book;
}

void benchBook(pager_test::ReaderLibrary& library, size_t megabytes) {
  const std::string book = makeBook(megabytes << 20);
  if (!writeFile(L"qv_pager_bench_book.txt", book) || !writeFile(L"qv_pager_path.tmp", "qv_pager_bench_book.txt") ||
      !writeFile(L"qv_pager_title.tmp", "Benchmark")) {
    std::printf("cannot write the benchmark files\n");
    return;
  }
  // The library's own share of the opening: the byte work and the conversion.
  const double byteWorkStart = nowMs();
  const std::wstring converted = qv::utf8ToUtf16(pager::normaliseText(pager::dropByteOrderMark(book)));
  const double byteWorkMs = nowMs() - byteWorkStart;
  if (converted.empty()) {
    std::printf("conversion failed\n");
  }

  const double beginStart = nowMs();
  const int opened = library.begin(1000);
  const double beginEnd = nowMs();
  // The first polls paint the window and settle its queue.
  int firstPolls = 0;
  while (firstPolls < 50 && GetQueueStatus(QS_ALLINPUT) != 0 && library.poll() == 1) {
    ++firstPolls;
  }
  const double shownEnd = nowMs();
  HWND control = GetFocus();  // the library gives the text control the focus
  const LRESULT characters = control != nullptr ? SendMessageW(control, WM_GETTEXTLENGTH, 0, 0) : -1;
  const LRESULT lines = control != nullptr ? SendMessageW(control, EM_GETLINECOUNT, 0, 0) : -1;

  constexpr int kIdlePolls = 2000;
  const double pollStart = nowMs();
  for (int call = 0; call < kIdlePolls; ++call) {
    library.poll();
  }
  const double pollEnd = nowMs();

  const double closeStart = nowMs();
  const int closingLine = library.close();
  const double closeEnd = nowMs();

  std::printf(
      "%3zu MB book (%zu bytes, %ld characters, %ld lines): byte work and conversion %.1f ms; begin %s in %.1f ms, "
      "shown after %d polls at %.1f ms; idle poll %.2f us; close %.1f ms (line %d)\n",
      megabytes, book.size(), static_cast<long>(characters), static_cast<long>(lines), byteWorkMs,
      opened ? "opened" : "FAILED", beginEnd - beginStart, firstPolls, shownEnd - beginStart, (pollEnd - pollStart) * 1000.0 / kIdlePolls,
      closeEnd - closeStart, closingLine);
  std::fflush(stdout);
}

}  // namespace

int main() {
  pager_test::ReaderLibrary library;
  if (!library.loaded()) {
    std::printf("cannot load %ls\n", pager_test::ReaderLibrary::dllPath().c_str());
    return 1;
  }
  for (size_t megabytes : {1, 5, 20}) {
    benchBook(library, megabytes);
  }
  DeleteFileW(L"qv_pager_bench_book.txt");
  DeleteFileW(L"qv_pager_path.tmp");
  DeleteFileW(L"qv_pager_title.tmp");
  return 0;
}

// What a screen reader gets: the text control read through the accessibility
// interface, in this process, as oleacc's standard proxy for an EDIT control serves it.
#include <windows.h>
#include <oleacc.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "reader_fixture.h"

namespace pager_test {
namespace {

// Deleter that calls Release instead of delete, so the unique_ptr gives back the one reference
// that AccessibleObjectFromWindow hands out.
struct ComRelease {
  void operator()(IUnknown* object) const { object->Release(); }
};
using AccessiblePtr = std::unique_ptr<IAccessible, ComRelease>;

struct BstrFree {
  void operator()(BSTR text) const { SysFreeString(text); }
};
using ScopedBstr = std::unique_ptr<OLECHAR, BstrFree>;

// Joins a single-threaded apartment for the length of a test, and calls CoUninitialize only when
// CoInitializeEx succeeded, so every successful initialisation is balanced.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result_)) {
      CoUninitialize();
    }
  }

 private:
  HRESULT result_;
};

// Returns null when no client object can be had, so the caller's ASSERT_NE reports the failure
// instead of dereferencing it.
AccessiblePtr accessibleOf(HWND window) {
  void* object = nullptr;
  if (FAILED(AccessibleObjectFromWindow(window, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible, &object))) {
    return nullptr;
  }
  return AccessiblePtr(static_cast<IAccessible*>(object));
}

// CHILDID_SELF names the object itself rather than one of its children, as the get_accValue,
// get_accRole and get_accState calls below need.
VARIANT self() {
  VARIANT child;
  VariantInit(&child);
  child.vt = VT_I4;
  child.lVal = CHILDID_SELF;
  return child;
}

TEST_F(ReaderTest, ScreenReaderReadsTheWholeTextOfAReadOnlyTextField) {
  ComApartment apartment;
  // Non-ASCII text and every kind of line end, as a book might hold them.
  handOffBook("\xEF\xBB\xBF\xC3\x89mile\rdeux\nTrois \xE2\x80\x94 \xF0\x9F\x93\x96\r\nend", "Livre");
  ASSERT_EQ(library->begin(0), 1);
  AccessiblePtr accessible = accessibleOf(textControl());
  ASSERT_NE(accessible, nullptr);

  BSTR value = nullptr;
  ASSERT_EQ(accessible->get_accValue(self(), &value), S_OK);
  ScopedBstr text(value);
  // SysStringLen is used because a BSTR carries its own length; the byte-order mark is gone, CR,
  // LF and CRLF all arrive as CRLF, and the emoji is a surrogate pair.
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::wstring(text.get(), SysStringLen(text.get())),
            L"\u00C9mile\r\ndeux\r\nTrois \u2014 \U0001F4D6\r\nend");

  VARIANT role;
  VariantInit(&role);
  ASSERT_EQ(accessible->get_accRole(self(), &role), S_OK);
  EXPECT_EQ(role.vt, VT_I4);
  EXPECT_EQ(role.lVal, ROLE_SYSTEM_TEXT);
  VARIANT state;
  VariantInit(&state);
  ASSERT_EQ(accessible->get_accState(self(), &state), S_OK);
  EXPECT_NE(state.lVal & STATE_SYSTEM_READONLY, 0);
  EXPECT_NE(state.lVal & STATE_SYSTEM_FOCUSABLE, 0);
}

TEST_F(ReaderTest, ScreenReaderReadsALargeBookWhole) {
  ComApartment apartment;
  std::string book;
  for (int line = 0; line < 20000; ++line) {
    book += "Line " + std::to_string(line) + " of the book, read aloud.\n";
  }
  handOffBook(book);
  ASSERT_EQ(library->begin(12345), 1);
  AccessiblePtr accessible = accessibleOf(textControl());
  ASSERT_NE(accessible, nullptr);
  BSTR value = nullptr;
  ASSERT_EQ(accessible->get_accValue(self(), &value), S_OK);
  ScopedBstr text(value);
  const std::wstring read(text.get(), SysStringLen(text.get()));
  EXPECT_EQ(read.size(), book.size() + 20000);
  EXPECT_EQ(read.substr(0, 33), L"Line 0 of the book, read aloud.\r\n");
  EXPECT_EQ(read.substr(read.size() - 37), L"Line 19999 of the book, read aloud.\r\n");
  // The caret sits on the line passed to begin even in a 20000-line text.
  EXPECT_EQ(caretLine(textControl()), 12345);
}

}  // namespace
}  // namespace pager_test

// The error dialog: the text of every style, with and without a thread
// record, the caption and the result, through a recording message box.
#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <unistd.h>
#endif

#include "TRQCommon.h"
#include "os/os.h"
#include "os/test_hooks.h"
#include "os_pieces.h"
#include "registry_fixture.h"
#include "test_support.h"
#include "wtext.h"

namespace {

using trq_test::Char;
using trq_test::N;
using trq_test::RegistryTest;
using trq_test::ScopedPiece;
using trq_test::ScopedRegistryPiece;
using trq_test::Text;
using trq_test::W;

using BoxFn = unsigned int (*)(const Char*, const Char*, unsigned int);

// A message box that records what it was asked to show and answers with a
// set button.
struct RecordingBox {
  // The recorded values sit in function-local statics because Show has to be a plain function
  // pointer, which cannot carry an object. They outlive a single test.
  static std::string& Text() {
    static std::string t;
    return t;
  }
  static std::string& Caption() {
    static std::string c;
    return c;
  }
  static unsigned int& Type() {
    static unsigned int t;
    return t;
  }
  static unsigned int& Answer() {
    static unsigned int a;
    return a;
  }
  static int& Shown() {
    static int n;
    return n;
  }
  // The bound of 1024 lies well above the 600 characters of the longest message used here, so a
  // text that was not cut would show up in full.
  static unsigned int Show(const Char* text, const Char* caption, unsigned int type) {
    Text() = N(text, 1024);
    Caption() = N(caption, 1024);
    Type() = type;
    ++Shown();
    return Answer();
  }
};

class ErrorDialog : public RegistryTest {
 protected:
  // Only the count and the answer start afresh. Text, caption and type keep the values of the last
  // box shown, so a test has to show a box before it reads them.
  void SetUp() override {
    RegistryTest::SetUp();
    RecordingBox::Shown() = 0;
    RecordingBox::Answer() = IDOK;
  }
  // A failed ASSERT returns from this helper only; the calling test goes on with whatever style
  // was there before.
  static void SetStyle(unsigned int style) {
    ASSERT_EQ(TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"),
                                      TRQ_TEXT("ErrorHandle"), TRQ_TEXT("Style"), style, 1),
              0u);
  }
  // The failure that a failed time-stamp parse leaves.
  static void FailLikeATimeParse() {
    // Calls the function rather than the macro, so that file, line and operation are fixed and the
    // expected texts can spell them out as LogInit:665:TRQTimeParseString.
    _TRQSetError(TRQ_MODULE_COMMON, TRQ_TEXT("C:\\src\\LogInit.cpp"), 665, TRQ_ERR_NOT_FOUND,
                 TRQ_TEXT("TRQTimeParseString"));
  }
  // The size of 64 matches the cut of the caption: at most 63 characters and the terminator.
  static std::string Executable() {
    Char path[64];
    trq::ExecutablePath(path, 64);
    return N(path, 64);
  }
  // As a member of the fixture, the recording box is in place before SetUp runs and stays for the
  // whole test.
  ScopedPiece<trq::os::DialogPieces, BoxFn> box_{trq::os::dialog_pieces(), &trq::os::DialogPieces::message_box,
                                                 &RecordingBox::Show};
};

TEST_F(ErrorDialog, TextOfEveryStyleWithARecord) {
  struct Case {
    unsigned int style;
    std::string expected;
  };
  // Each style adds to the one before: 0 gives the message alone, 1 adds the code, 2 adds the
  // program and the place. A value above 2, here the largest, gives the same text as 2.
  const Case cases[] = {
      {0, "Pump failed"},
      {1, "Pump failed\nERROR=0x27000116"},
      {2, "Pump failed\nERROR=0x27000116\nApp.=" + Executable() + "\nAT=0x0010:LogInit:665:TRQTimeParseString"},
      {0xFFFFFFFFu,
       "Pump failed\nERROR=0x27000116\nApp.=" + Executable() + "\nAT=0x0010:LogInit:665:TRQTimeParseString"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    SetStyle(c.style);
    // Recorded after the style is set, so that this failure is the latest one when the dialog
    // looks for it.
    FailLikeATimeParse();
    EXPECT_EQ(TRQDispErrorDlg(MB_OK | MB_ICONERROR, TRQ_TEXT("Pump failed")), static_cast<unsigned>(IDOK));
    EXPECT_EQ(RecordingBox::Text(), c.expected);
    EXPECT_EQ(RecordingBox::Caption(), Executable());
    EXPECT_EQ(RecordingBox::Type(), MB_OK | MB_ICONERROR);
  }
}

TEST_F(ErrorDialog, SmallCodesAreZeroFilledToEightCharacters) {
  SetStyle(1);
  _TRQSetError(7, TRQ_TEXT("app.c"), 3, 10061, nullptr);
  TRQDispErrorDlg(MB_OK, TRQ_TEXT("m"));
  // The eight characters include the prefix: 10061 is 0x274d, which becomes "0x" and the six
  // digits 00274d. A code that needs all eight digits, such as 0x27000116, comes out ten
  // characters long.
  EXPECT_EQ(RecordingBox::Text(), "m\nERROR=0x00274d");
  SetStyle(2);
  _TRQSetError(7, TRQ_TEXT("app.c"), 3, 10061, nullptr);
  TRQDispErrorDlg(MB_OK, TRQ_TEXT("m"));
  // The null operation leaves nothing after the last colon.
  EXPECT_EQ(RecordingBox::Text(), "m\nERROR=0x00274d\nApp.=" + Executable() + "\nAT=0x0007:app:3:");
}

TEST_F(ErrorDialog, WithoutAThreadRecordTheCodeIsUnknown) {
  for (unsigned int style : {0u, 1u, 2u}) {
    SCOPED_TRACE(style);
    SetStyle(style);
    // Records belong to threads, so each round needs a new one. Without a record, style 2 leaves
    // out the program and the place as well and reads like style 1.
    std::thread fresh([] { TRQDispErrorDlg(MB_OK, TRQ_TEXT("Pump failed")); });
    fresh.join();
    EXPECT_EQ(RecordingBox::Text(), style == 0 ? "Pump failed" : "Pump failed\nERROR=???");
  }
}

TEST_F(ErrorDialog, WithoutTheStyleKeyTheMessageStandsAlone) {
  FailLikeATimeParse();
  TRQDispErrorDlg(MB_OK, TRQ_TEXT("Pump failed"));
  EXPECT_EQ(RecordingBox::Text(), "Pump failed");
  // Looking up the style is itself a registry read that can fail, and its failure replaces the
  // record the caller had: the time-parse failure is gone after the dialog.
  EXPECT_RECORDED("Registry", 186, TRQ_ERR_REG_READ, "TRQOpenRegistry");

  // The key without the value, or a value that is no number.
  HKEY key = nullptr;
  // With the key in place the lookup gets one step further and fails at the value instead, as the
  // next recorded operation shows.
  ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"), TRQ_TEXT("ErrorHandle"),
                            nullptr, 1, &key),
            0u);
  TRQDispErrorDlg(MB_OK, TRQ_TEXT("Pump failed"));
  EXPECT_EQ(RecordingBox::Text(), "Pump failed");
  EXPECT_RECORDED("Registry", 268, TRQ_ERR_REG_READ, "TRQGetRegistryU32");
  // The text "2" must not count as style 2; the dialog falls back to the message alone.
  ASSERT_EQ(TRQSetRegistryString(key, TRQ_TEXT("Style"), TRQ_TEXT("2"), 1), 0u);
  TRQCloseRegistry(key);
  TRQDispErrorDlg(MB_OK, TRQ_TEXT("Pump failed"));
  EXPECT_EQ(RecordingBox::Text(), "Pump failed");
}

TEST_F(ErrorDialog, NullMessageAndLongText) {
  SetStyle(0);
  TRQDispErrorDlg(MB_OK, nullptr);
  EXPECT_EQ(RecordingBox::Text(), "");
  SetStyle(1);
  FailLikeATimeParse();
  TRQDispErrorDlg(MB_OK, nullptr);
  // The line break before the code stays even where there is no message to precede it.
  EXPECT_EQ(RecordingBox::Text(), "\nERROR=0x27000116");

  // Style 1 and the record still hold, yet no ERROR line appears: 511 of the 600 characters use up
  // the room, and whatever would follow them is dropped.
  Text longText(600, Char('x'));
  TRQDispErrorDlg(MB_OK, longText.c_str());
  EXPECT_EQ(RecordingBox::Text(), std::string(511, 'x'));
}

TEST_F(ErrorDialog, CaptionIsTheExecutablePathCut) {
  // Delivers an 80-character path. Where it does not fit, the destination is filled to the last
  // position without a terminator, so the cut to 63 characters and the terminator are left to the
  // caller.
  struct LongPath {
    static size_t Get(Char* destination, size_t capacity) {
      Text path = W("/" + std::string(79, 'p'));
      size_t n = path.size() < capacity ? path.size() : capacity;
      std::copy(path.begin(), path.begin() + n, destination);
      if (n < capacity) destination[n] = 0;
      return n;
    }
  };
  ScopedPiece path(trq::os::process_pieces(), &trq::os::ProcessPieces::executable_path, &LongPath::Get);
  TRQDispErrorDlg(MB_OK, TRQ_TEXT("m"));
  EXPECT_EQ(RecordingBox::Caption(), "/" + std::string(62, 'p'));
}

TEST_F(ErrorDialog, ResultIsTheButtonPressed) {
  RecordingBox::Answer() = IDCANCEL;
  EXPECT_EQ(TRQDispErrorDlg(MB_OKCANCEL | MB_DEFBUTTON2, TRQ_TEXT("m")), static_cast<unsigned>(IDCANCEL));
  EXPECT_EQ(RecordingBox::Type(), MB_OKCANCEL | MB_DEFBUTTON2);
  RecordingBox::Answer() = 0;  // the box could not be shown
  EXPECT_EQ(TRQDispErrorDlg(MB_OK, TRQ_TEXT("m")), 0u);
  // One box for each call: an answer of 0 is handed back as it is and does not lead to a second
  // try.
  EXPECT_EQ(RecordingBox::Shown(), 2);
}

#if !defined(_WIN32)
// The box off Windows: written to a descriptor, answered with the default
// button.
std::string ReadAll(int fd) {
  // read reports the end only once the pipe's writing end is closed, so callers close fds[1]
  // first; otherwise this loop would wait forever.
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(ConsoleMessageBox, WritesCaptionAndTextAndAnswersTheDefaultButton) {
  struct Case {
    unsigned int type;
    unsigned int answer;
  };
  // The default-button flag picks by position in the set: the third of yes, no, cancel is cancel,
  // the second of abort, retry, ignore is retry.
  const Case cases[] = {
      {MB_OK, IDOK},
      {MB_OK | MB_DEFBUTTON2, IDOK},  // no second button: the first
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO | MB_ICONQUESTION, IDYES},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE},
      {7, 0},  // no such set of buttons
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(trq::os::WriteMessageBox(fds[1], TRQ_TEXT("line one\nline \u00e9"), TRQ_TEXT("/usr/bin/app"), c.type),
              c.answer);
    close(fds[1]);
    // An unknown set of buttons writes nothing at all, not even the caption. Otherwise caption and
    // text each end with a line break, and U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(ReadAll(fds[0]), c.answer == 0 ? "" : "/usr/bin/app\nline one\nline \xc3\xa9\n");
    close(fds[0]);
  }
}

// The box's text in UTF-8: a surrogate pair as one character, an unpaired
// surrogate as U+FFFD.
TEST(ConsoleMessageBox, WritesUtf8WithUnpairedSurrogatesReplaced) {
  // D83D DE00 is the pair for U+1F600, four bytes in UTF-8. D800 is followed by a letter and DC00
  // stands last without a leading half, so each of them becomes EF BF BD.
  const TRQ_WCHAR text[] = {'a', 0xD83D, 0xDE00, 'b', 0xD800, 'c', 0xDC00, 0};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(trq::os::WriteMessageBox(fds[1], text, TRQ_TEXT("c"), MB_OK), static_cast<unsigned int>(IDOK));
  close(fds[1]);
  // The literal is split because a hexadecimal escape takes in every hex digit after it: b and c
  // would become part of the escape.
  EXPECT_EQ(ReadAll(fds[0]),
            "c\na\xF0\x9F\x98\x80"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\n");
  close(fds[0]);
}

TEST(ConsoleMessageBox, UnwritableDescriptorGivesZero) {
  // Opened for reading only, so that every write to it fails.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(trq::os::WriteMessageBox(fd, TRQ_TEXT("t"), TRQ_TEXT("c"), MB_OK), 0u);
  close(fd);
}
#endif

}  // namespace

// The libcurl callbacks on their own: parsing, cursors, and how failures are parked.
#include "helpers.h"

#include <gtest/gtest.h>

#include <cstring>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using namespace RestClient::Helpers;

// Passes the line as libcurl would, as bytes with a length and no reliance on a terminator. The
// copy is there because the callback takes a non-const pointer.
size_t feedHeader(ResponseSink& sink, const std::string& line) {
  std::string copy = line;
  return header_callback(copy.data(), 1, copy.size(), &sink);
}

TEST(RestClientHelpers, HeaderLinesBecomeTrimmedKeysAndValues) {
  RestClient::Response response;
  ResponseSink sink;
  sink.response = &response;
  // 15 characters plus CR and LF. The full count must come back although the line is trimmed,
  // since libcurl treats any other number as an error.
  EXPECT_EQ(feedHeader(sink, "HTTP/1.1 200 OK\r\n"), 17u);
  feedHeader(sink, "  Content-Type :  text/plain; a=b \r\n");
  feedHeader(sink, "X-Time: 10:20:30\r\n");
  feedHeader(sink, "X-Empty:\r\n");
  feedHeader(sink, "\r\n");
  // Replaces X-Time from above, and the key takes on the new letter case.
  feedHeader(sink, "x-time: later\r\n");
  const std::map<std::string, std::string> expected = {
      {"HTTP/1.1 200 OK", "present"}, {"Content-Type", "text/plain; a=b"}, {"X-Empty", ""}, {"x-time", "later"}};
  EXPECT_EQ(response.headers, expected);
}

TEST(RestClientHelpers, TrimStripsCLocaleWhiteSpace) {
  std::string text = " \t\r\n\v\fa b\f\v\n\r\t ";
  trim(text);
  EXPECT_EQ(text, "a b");
  // With nothing but white space, both ends meet and the result is empty.
  text = " \t ";
  trim(text);
  EXPECT_EQ(text, "");
}

TEST(RestClientHelpers, ReadCallbackHandsOutTheBodyPieceByPiece) {
  const std::string body = "abcdefg";
  UploadObject upload;
  upload.data = body.data();
  upload.length = body.size();
  char buffer[4];
  // Seven bytes through a buffer of four come out as 4, then 3, then 0.
  EXPECT_EQ(read_callback(buffer, 1, sizeof(buffer), &upload), 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  // Size and count are multiplied, so 2 by 2 offers four bytes. The result counts bytes, not
  // items, and may be odd.
  EXPECT_EQ(read_callback(buffer, 2, 2, &upload), 3u);
  EXPECT_EQ(std::string(buffer, 3), "efg");
  EXPECT_EQ(read_callback(buffer, 1, sizeof(buffer), &upload), 0u);
}

TEST(RestClientHelpers, MissingUserPointerRaisesAndGuardedCallbacksAbort) {
  char buffer[8] = "x";
  for (auto callback : {write_callback, header_callback, read_callback, read_fp_callback, write_fp_callback}) {
    try {
      callback(buffer, 1, 1, nullptr);
      // Unlike FAIL, this does not leave the test, so the remaining callbacks are still tried.
      ADD_FAILURE() << "no exception";
    } catch (const tolvkit::exception::Exception& e) {
      EXPECT_NE(std::strstr(e.what(), "reinterpret_cast failed"), nullptr);
    }
  }
  // Without a cursor the exception cannot be kept, but the wrapper must still abort and let
  // nothing escape.
  EXPECT_EQ(guarded_write(buffer, 1, 1, nullptr), CURL_WRITEFUNC_ERROR);
  EXPECT_EQ(guarded_read(buffer, 1, 1, nullptr), static_cast<size_t>(CURL_READFUNC_ABORT));
}

TEST(RestClientHelpers, FailedFileReadIsParkedInTheCursor) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("f");
  // Opened for writing only, so fread fails although 5 bytes are announced. The piece asked for is
  // the smaller of 8 and 5, hence copy_size[5] in the message.
  FILE* writeOnly = std::fopen(path.c_str(), "wb");
  FileUploadObject upload;
  upload.file = writeOnly;
  upload.remaining = 5;
  char buffer[8];
  EXPECT_EQ(guarded_read_fp(buffer, 1, sizeof(buffer), &upload), static_cast<size_t>(CURL_READFUNC_ABORT));
  std::fclose(writeOnly);
  // Fatal, because rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(upload.error);
  try {
    std::rethrow_exception(upload.error);
  } catch (const tolvkit::exception::Exception& e) {
    EXPECT_NE(std::strstr(e.what(), "fread [0] copy_size[5] failed"), nullptr) << e.what();
    EXPECT_NE(std::strstr(e.what(), "errno=["), nullptr) << e.what();
  }
}

}  // namespace

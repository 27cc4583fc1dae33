/*
 * Writes a JSON value as compact text and reports failures on the way as InvalidArgument, whatever
 * was thrown inside.
 */
#include <tolvkit/exception/json_text.h>

#include <memory>
#include <sstream>
#include <stdexcept>

#include <json/writer.h>

#include <tolvkit/exception/classes.h>

namespace tolvkit::exception {

std::string jsonText(const Json::Value& value) {
  try {
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    // An empty indentation makes the writer leave out line breaks and padding, so nested values
    // stay on one line.
    builder["indentation"] = "";
    std::ostringstream out;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    writer->write(value, &out);
    std::string text = out.str();
    // Drops a single closing line break, so the text can be embedded in messages.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  } catch (const std::exception& e) {
    TOLV_THROW(InvalidArgument, "invalid json setting: %s", e.what());
  } catch (...) {
    TOLV_THROW(InvalidArgument, "json to string failed");
  }
}

}  // namespace tolvkit::exception

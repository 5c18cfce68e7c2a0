// Attached files that are not regular files: a named pipe, a socket or a
// device in a resource row answers a note at once instead of hanging the
// turn on a pipe without a writer or reading /dev/zero without end.
#include "engine/attachments.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <map>

#include "kit/test_kit.hpp"
#include "support/files.hpp"
#include "support/os.hpp"

namespace tandemix::engine {
namespace {

// Resource rows by id; nothing else is asked of the store here.
class RowStore : public ChatStore {
 public:
  // load_attachments is not expected to save items, so this only has to satisfy the interface.
  Result<int64_t> save_item(const models::ChatMessageItem&) override { return fail("unused"); }
  Result<std::optional<DeskInfo>> find_desk(const std::string&) override {
    return std::optional<DeskInfo>();
  }
  // Hands back a copy of the stored row, or an empty optional for an unknown id.
  Result<std::optional<ResourceRow>> find_resource(const std::string& id) override {
    auto it = m_rows.find(id);
    if (it == m_rows.end()) return std::optional<ResourceRow>();
    return std::optional<ResourceRow>(it->second);
  }
  // The real file-opening helper is used, so the not-a-regular-file check runs against real
  // file-system entries.
  Result<UniqueFd> open_attachment(const std::string& path) override {
    return files::open_for_reading(path);
  }
  // The id and the path are the same in every case here, so the path also appears as the name in
  // each note.
  void add(const std::string& id, const std::string& path, const std::string& file_type) {
    m_rows[id] = ResourceRow{id, "file_path", path, file_type, true};
  }

 private:
  std::map<std::string, ResourceRow> m_rows;
};

TEST(Attachments, PipesSocketsAndDevicesAnswerAtOnce) {
  testkit::TempDir dir;
  const std::string fifo = (dir.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer, ever
  const std::string socket_path = (dir.path() / "sock").string();
  // The socket is bound so a socket entry exists at socket_path. Opening it fails with "No such
  // device or address" before any regular-file check, hence its different note.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts the path to fit sun_path, which keeps the temp path inside the fixed-size field.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    std::string file_type;
    std::string part;
  };
  // The note's wording depends on the file type: image and PDF rows get their own prefix, while
  // text and data share one.
  const Case cases[] = {
      {fifo, "text", "--- File: {} (could not be read: Not a regular file) ---"},
      {fifo, "data", "--- File: {} (could not be read: Not a regular file) ---"},
      {fifo, "image", "--- File: {} (image could not be read: Not a regular file) ---"},
      {fifo, "pdf", "--- File: {} (PDF could not be read: Not a regular file) ---"},
      {socket_path, "text",
       "--- File: {} (could not be read: No such device or address (os error 6)) ---"},
      {"/dev/zero", "text", "--- File: {} (could not be read: Not a regular file) ---"},
      {"/dev/zero", "image", "--- File: {} (image could not be read: Not a regular file) ---"},
      {"/dev/null", "data", "--- File: {} (could not be read: Not a regular file) ---"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " as " + c.file_type);
    RowStore store;
    store.add(c.path, c.path, c.file_type);
    // Each case loads a single attachment, so exactly one part is expected.
    auto loaded = load_attachments(store, {c.path});
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Even the image and PDF cases produce no block, only the text note, so nothing unreadable
    // reaches the model as content.
    EXPECT_TRUE(loaded->blocks.empty());
    ASSERT_EQ(loaded->text_parts.size(), 1u);
    // fmt::runtime is needed because the pattern is a runtime string. Its {} becomes the path,
    // which is the row's name here.
    EXPECT_EQ(loaded->text_parts[0], fmt::format(fmt::runtime(c.part), c.path));
  }
}

}  // namespace
}  // namespace tandemix::engine

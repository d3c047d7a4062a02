// File requests against the real quarnd over its control socket.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/daemon_support.h"
#include "proto/fsops.h"
#include "proto/io_error.h"
#include "proto/wire.h"
#include "support/proc_counts.h"

namespace e2e {
namespace {

namespace sfs = std::filesystem;

// Sends file requests to a running daemon one frame at a time and checks both the reply bytes and
// what ended up on disk. SetUp only makes the work directory, and serve() starts the daemon and
// opens the client. That gap lets a test plant files, set the environment or lower a resource
// limit before the start, and ask() works only after it. ask() pairs a request with the next frame
// received, so replies have to come back in request order. Tests that expect an error often follow
// it with a plain request on the same connection, to show that it still answers.
class FsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = d.dir() / "w";
    sfs::create_directories(work_);
  }
  // Called once per test, after whatever the daemon must inherit at its start is in place.
  // reply_limit goes to the client, and tests with huge directories raise it to 60 s.
  void serve(std::chrono::milliseconds reply_limit = 5s) {
    pid_ = d.start_serving();
    c_ = std::make_unique<Client>(d.socket(), reply_limit);
    c_->handshake();
  }

  // In a text {W} stands for the work directory and {H} for the daemon's HOME.
  std::string w(std::string_view text) const {
    std::string out(text);
    // Each pass searches from the start again until no marker is left, so the directory's own path
    // must not contain {W}. "{W}/tree" becomes the work directory followed by "/tree"; text
    // without markers, such as a binary pull reply, comes back unchanged.
    for (std::size_t at; (at = out.find("{W}")) != std::string::npos;) out.replace(at, 3, work_.native());
    for (std::size_t at; (at = out.find("{H}")) != std::string::npos;) out.replace(at, 3, d.dir().native());
    return out;
  }
  void write(std::string_view rel, std::string_view bytes) const {
    sfs::create_directories((work_ / rel).parent_path());
    std::ofstream(work_ / rel, std::ios::binary) << bytes;
  }
  // A file that is absent reads as an empty string, so comparing with "" would not prove that it
  // exists; the empty push is checked through file_size instead.
  std::string read(std::string_view rel) const {
    std::ifstream in(work_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // When no frame comes, the check fails here and an Error frame with an empty payload is
  // returned, so callers can go on comparing without testing for a missing reply.
  Frame ask(Tag tag, std::string_view body) {
    c_->send(tag, body);
    auto f = c_->recv();
    EXPECT_TRUE(f) << tag::name(tag) << " " << body;
    return f ? *f : Frame{Tag::Error, {}};
  }
  // The explicit size keeps zero bytes in the body, which a binary push has in plenty.
  Frame ask_bytes(Tag tag, const std::vector<std::uint8_t>& body) {
    return ask(tag, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  }
  // Encodes a push for a path under the work directory. Without a node the request is for this
  // daemon; naming one lets a test try "local" and an unconnected peer.
  std::vector<std::uint8_t> push_body(std::uint32_t id, std::uint64_t offset, std::string_view rel, std::string_view data,
                                      std::optional<std::string> node = std::nullopt) const {
    return fsops::encode_push(id, offset, (work_ / rel).native(), node,
                              std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

  Daemon d;
  sfs::path work_;
  // Set by serve(); the tests need it to read the daemon's memory peak, to predict paste file
  // names and to ask whether it has ended.
  pid_t pid_ = 0;
  // Declared after the daemon, so it is destroyed first and the connection closes before the
  // daemon object goes.
  std::unique_ptr<Client> c_;
};

struct Exchange {
  const char* name;
  Tag tag;
  // A view is enough because the request bodies are string literals; the replies are owned strings
  // since some are joined at run time with the system's error text.
  std::string_view body;
  Tag reply;
  // Compared byte for byte once the markers are filled in. A pull reply is binary: a four-byte
  // big-endian id, an end-of-file byte, then the data. Reading 4 bytes at offset 8 of the ten-byte
  // file gives id 21 (0x15), 1 and "89", 7 bytes in all, so the length is spelled out to keep the
  // leading zeros.
  std::string reply_body;
};


// Must stay above kExchanges: both are initialized at run time, in the order they are defined in
// this file, and the table copies this text.
const std::string kEnoent = io_error::os_text(ENOENT);

// Every row runs on one daemon, in order, against this tree:
//   w/file ("0123456789"), w/Dir/, w/zero ("a\0b"), w/dirlink -> w/Dir, w/tree/a/b, w/fifo
void plant_tree(const sfs::path& w) {
  // A FIFO without a reader refuses a non-blocking open for writing with ENXIO, which is the error
  // the table expects for it.
  ASSERT_EQ(::mkfifo((w / "fifo").c_str(), 0600), 0);
  std::ofstream(w / "file") << "0123456789";
  sfs::create_directories(w / "Dir");
  // The length of 3 is needed because a string built from the bare literal would stop at the zero
  // byte, and that byte is what makes the preview report a binary file.
  std::ofstream(w / "zero", std::ios::binary) << std::string("a\0b", 3);
  sfs::create_directory_symlink(w / "Dir", w / "dirlink");
  sfs::create_directories(w / "tree/a/b");
}

// Rows lean on earlier ones, so moving or dropping one can break others. CopyPath creates
// copies/file, MovePath takes it away, and MovePathMissing then finds nothing; RemovePathMissing
// likewise needs the link already removed. Ids mark width limits: ListDir rejects 4294967296, one
// past 32 bits, as malformed and answers with id 0. WriteFile echoes 1099511627776 on success, yet
// its error reply carries 0. The j-delimited raw strings hold a message that contains a
// parenthesis followed by a quote, which would end a plain raw string early.
const Exchange kExchanges[] = {
    {"ListDir", Tag::ListDir, R"({"id":1,"path":"{W}/tree"})", Tag::ListDirReply,
     R"({"id":1,"path":"{W}/tree","parent":"{W}","entries":[{"name":"a","path":"{W}/tree/a","isDir":true,"size":0,"mtime":null}]})"},
    {"ListDirArrayLocal", Tag::ListDir, R"([2,"{W}/tree/a/","local"])", Tag::ListDirReply,
     R"({"id":2,"path":"{W}/tree/a/","parent":"{W}/tree","entries":[{"name":"b","path":"{W}/tree/a/b","isDir":true,"size":0,"mtime":null}]})"},
    {"ListDirOfAFile", Tag::ListDir, R"({"id":3,"path":"{W}/file"})", Tag::Error,
     R"({"id":3,"code":"io","msg":"cannot list directory: )" + io_error::os_text(ENOTDIR) + R"("})"},
    {"ListDirIdTooWide", Tag::ListDir, R"({"id":4294967296,"path":"/"})", Tag::Error,
     R"({"id":0,"code":"protocol","msg":"bad ListDir"})"},
    {"ListDirShortArray", Tag::ListDir, R"([1])", Tag::Error, R"({"id":0,"code":"protocol","msg":"bad ListDir"})"},
    {"UpperCaseLocalIsRemote", Tag::ListDir, R"({"id":5,"path":"/","nodeId":"LOCAL"})", Tag::Error,
     R"j({"id":5,"code":"remote_dispatch","msg":"remote node not connected (open the feather to redial)"})j"},
    {"StatPath", Tag::StatPath, R"({"id":6,"path":"{W}/file"})", Tag::StatPathReply,
     R"({"id":6,"entry":{"name":"file","path":"{W}/file","isDir":false,"size":10,"mtime":null}})"},
    {"StatPathMissing", Tag::StatPath, R"({"id":7,"path":"{W}/missing"})", Tag::Error,
     R"({"id":7,"code":"fs","msg":"cannot stat path: )" + kEnoent + R"("})"},
    {"MkdirPath", Tag::MkdirPath, R"({"id":8,"path":"{W}/new/deep"})", Tag::MkdirPathReply, R"({"id":8})"},
    {"MkdirPathOverAFile", Tag::MkdirPath, R"({"id":9,"path":"{W}/file"})", Tag::Error,
     R"({"id":9,"code":"fs","msg":"cannot create dir: )" + io_error::os_text(EEXIST) + R"("})"},
    {"CopyPath", Tag::CopyPath, R"({"id":10,"src":"{W}/file","dst":"{W}/copies/file"})", Tag::CopyPathReply,
     R"({"id":10})"},
    {"CopyPathIntoItself", Tag::CopyPath, R"({"id":11,"src":"{W}/tree","dst":"{W}/tree/a/copy"})", Tag::Error,
     R"({"id":11,"code":"fs","msg":"cannot copy: the destination lies inside the source directory"})"},
    {"CopyPathOfDirLink", Tag::CopyPath, R"({"id":12,"src":"{W}/dirlink","dst":"{W}/out"})", Tag::Error,
     R"({"id":12,"code":"fs","msg":"cannot copy: the source path is neither a regular file nor a symlink to a regular file"})"},
    {"MovePath", Tag::MovePath, R"({"id":13,"src":"{W}/copies/file","dst":"{W}/moved"})", Tag::MovePathReply,
     R"({"id":13})"},
    {"MovePathMissing", Tag::MovePath, R"({"id":14,"src":"{W}/copies/file","dst":"{W}/x"})", Tag::Error,
     R"({"id":14,"code":"fs","msg":"cannot rename: )" + kEnoent + R"("})"},
    {"RemovePathOfDirLink", Tag::RemovePath, R"({"id":15,"path":"{W}/dirlink"})", Tag::RemovePathReply,
     R"({"id":15})"},
    {"RemovePathMissing", Tag::RemovePath, R"({"id":16,"path":"{W}/dirlink"})", Tag::Error,
     R"({"id":16,"code":"fs","msg":"cannot stat path: )" + kEnoent + R"("})"},
    {"PreviewFile", Tag::PreviewFile, R"({"id":17,"path":"{W}/file","maxBytes":0})", Tag::PreviewFileReply,
     R"({"id":17,"content":"0123456789","size":10,"tooLarge":false,"binary":false})"},
    {"PreviewFileTooLarge", Tag::PreviewFile, R"({"id":18,"path":"{W}/file","maxBytes":9})", Tag::PreviewFileReply,
     R"({"id":18,"content":"","size":10,"tooLarge":true,"binary":false})"},
    {"PreviewFileBinary", Tag::PreviewFile, R"({"id":19,"path":"{W}/zero","maxBytes":0})", Tag::PreviewFileReply,
     R"({"id":19,"content":"","size":3,"tooLarge":false,"binary":true})"},
    {"WriteFileWideId", Tag::WriteFile, R"({"id":1099511627776,"path":"{W}/written","contents":"hi"})",
     Tag::WriteFileReply, R"({"id":1099511627776})"},
    {"WriteFileFailsWithWideId", Tag::WriteFile, R"({"id":1099511627776,"path":"{W}/no/dir/f","contents":""})",
     Tag::Error, R"({"id":0,"code":"io","msg":"cannot write file: )" + kEnoent + R"("})"},
    {"WriteFileFails", Tag::WriteFile, R"({"id":20,"path":"{W}/no/dir/f","contents":""})", Tag::Error,
     R"({"id":20,"code":"io","msg":"cannot write file: )" + kEnoent + R"("})"},
    {"PullFileEnd", Tag::PullFile, R"({"id":21,"path":"{W}/file","offset":8,"len":4})", Tag::PullFileReply,
     std::string("\0\0\0\x15\x01" "89", 7)},
    {"PullFilePastTheEnd", Tag::PullFile, R"({"id":22,"path":"{W}/file","offset":100,"len":4})", Tag::PullFileReply,
     std::string("\0\0\0\x16\x01", 5)},
    {"PullFileMissing", Tag::PullFile, R"({"id":23,"path":"{W}/missing","offset":0,"len":4})", Tag::Error,
     R"({"id":23,"code":"fs","msg":"cannot open file: )" + kEnoent + R"("})"},
    {"CurrentDirIsHome", Tag::CurrentDir, R"({"id":24})", Tag::CurrentDirReply, R"({"id":24,"path":"{H}"})"},
    // Nobody reads the FIFO: the write fails at once and the next request is served.
    {"WriteFileToAFifo", Tag::WriteFile, R"({"id":26,"path":"{W}/fifo","contents":"x"})", Tag::Error,
     R"({"id":26,"code":"io","msg":"cannot write file: )" + io_error::os_text(ENXIO) + R"("})"},
    {"WriteTempFileBadBase64", Tag::WriteTempFile, R"({"id":25,"dataB64":"aGk","ext":"png"})", Tag::Error,
     R"({"id":25,"code":"decode","msg":"base64 decode failed: invalid length at 0"})"},
};

TEST_F(FsE2eTest, EveryRequestAnswersInOrderOnOneConnection) {
  plant_tree(work_);
  serve();
  for (const auto& e : kExchanges) {
    Frame f = ask(e.tag, w(e.body));
    EXPECT_EQ(f.tag, e.reply) << e.name;
    EXPECT_EQ(text(f), w(e.reply_body)) << e.name;
  }
  // Written by the row with the 64-bit id, so the wide id did not keep the contents from reaching
  // the disk.
  EXPECT_EQ(read("written"), "hi");
  // Removing dirlink must take the link alone and leave the directory it points to.
  EXPECT_TRUE(sfs::is_directory(work_ / "Dir"));
  // The refused copy into its own source must not leave a started destination behind.
  EXPECT_FALSE(sfs::exists(work_ / "tree/a/copy"));
}

TEST_F(FsE2eTest, NamesThatAreNotUtf8AreListedWithReplacements) {
  // The single byte E9 is not valid UTF-8 at the end of a name, so the reply, which is JSON,
  // cannot carry it as it is. It becomes EF BF BD, the replacement character, in both the name and
  // the path.
  write("odd/caf\xE9", "");
  serve();
  Frame f = ask(Tag::ListDir, w(R"({"id":1,"path":"{W}/odd"})"));
  EXPECT_EQ(text(f), w(R"({"id":1,"path":"{W}/odd","parent":"{W}","entries":[{"name":"caf)"
                       "\xEF\xBF\xBD"
                       R"(","path":"{W}/odd/caf)"
                       "\xEF\xBF\xBD"
                       R"(","isDir":false,"size":0,"mtime":null}]})"));
}

// The listing is made large by its paths rather than by its file count. The directory's path is
// padded with "/." to at least 3800 bytes, which still names the same directory, and each entry
// repeats it beside a 200-byte name. That is over 4000 bytes for each of 4200 entries, some 17 MB
// of reply, while a full path stays below Linux's limit of 4096.
TEST_F(FsE2eTest, HugeListingAnswersAnErrorAndTheConnectionServesOn) {
  std::string path = work_.native() + "/big";
  sfs::create_directories(path);
  for (int i = 0; i < 4200; ++i) {
    // The files are created through the short path; padding comes afterwards and only affects the
    // request.
    int fd = ::open(fmt::format("{}/{:0>200}", path, i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  while (path.size() < 3800) path += "/.";
  serve(60s);  // thousands of stats on long paths take a while on a loaded machine
  Frame f = ask(Tag::ListDir, fmt::format(R"({{"id":3,"path":"{}"}})", path));
  EXPECT_EQ(text(f), R"({"id":3,"code":"io","msg":"cannot list directory: too many entries"})");
  f = ask(Tag::StatPath, w(R"({"id":4,"path":"{W}"})"));
  EXPECT_EQ(f.tag, Tag::StatPathReply);
}

TEST_F(FsE2eTest, ListingOfAHugeDirectoryHoldsNoMoreThanItsReplyCouldCarry) {
  // A hundred thousand long names: read in full before the reply was found too large,
  // they held some 200 MiB of the daemon for an answer of one line.
  const sfs::path huge = work_ / "huge";
  sfs::create_directories(huge);
  // Opening relative to this descriptor spares the kernel from resolving the whole directory path
  // a hundred thousand times.
  const int dir = ::open(huge.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < 100000; ++i) {
    const int fd = ::openat(dir, fmt::format("{:0>240}", i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ::close(dir);
  serve(60s);
  // VmHWM is the peak resident size, so memory that was taken and given back before the reply
  // still counts. It is read after the handshake to leave start-up out of the difference.
  const long before = support::status_field(pid_, "VmHWM");
  Frame f = ask(Tag::ListDir, w(R"({"id":3,"path":"{W}/huge"})"));
  EXPECT_EQ(text(f), R"({"id":3,"code":"io","msg":"cannot list directory: too many entries"})");
  const long grown = support::status_field(pid_, "VmHWM") - before;
  // The field is in KiB, so the bound is 96 MiB: room for ordinary growth, but well below the 200
  // MiB that a full read took.
  EXPECT_LT(grown, 96 * 1024) << "peak grew by " << grown / 1024 << " MiB";
  f = ask(Tag::StatPath, w(R"({"id":4,"path":"{W}/huge"})"));
  EXPECT_EQ(f.tag, Tag::StatPathReply);
}

// A regular file that is a kernel stream: once drained, a read of it waits for the next
// message. Such a read held the connection's worker, and with it the whole connection
// after its client left, until the kernel logged again.
TEST_F(FsE2eTest, ReadsOfAKernelStreamAreAnsweredOnceItIsDrained) {
  // Reading the kernel log usually needs privileges, so the test first finds out whether this
  // process may open it, without blocking, and skips if not.
  const int probe = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "the kernel log cannot be read here";
  ::close(probe);
  serve();
  // This request is here to drain the stream. What it returns depends on what the log holds, so a
  // preview and an error are both accepted.
  Frame f = ask(Tag::PreviewFile, R"({"id":1,"path":"/proc/kmsg","maxBytes":0})");
  EXPECT_TRUE(f.tag == Tag::Error || f.tag == Tag::PreviewFileReply) << text(f);
  // With nothing left to read, a non-blocking read reports EAGAIN at once, and that has to arrive
  // as the answer instead of a wait for the next kernel message.
  f = ask(Tag::PullFile, R"({"id":2,"path":"/proc/kmsg","offset":0,"len":262144})");
  EXPECT_EQ(text(f), R"({"id":2,"code":"fs","msg":"cannot read file: )" + io_error::os_text(EAGAIN) + R"("})");
  f = ask(Tag::StatPath, w(R"({"id":3,"path":"{W}"})"));
  EXPECT_EQ(f.tag, Tag::StatPathReply);
}

TEST_F(FsE2eTest, PushChunksUpToMaxChunkAndPullThemBack) {
  serve();
  std::string chunk(wire::MAX_CHUNK, 'c');
  // The chunk is exactly the largest allowed, and the node name "local" is handled by this daemon
  // like no name at all.
  EXPECT_EQ(text(ask_bytes(Tag::PushFile, push_body(1, 0, "pushed", chunk, std::string("local")))), R"({"id":1})");
  // Starting four bytes past the end leaves a gap, which reads back as four zero bytes between the
  // chunk and "end".
  EXPECT_EQ(text(ask_bytes(Tag::PushFile, push_body(2, wire::MAX_CHUNK + 4, "pushed", "end"))), R"({"id":2})");
  EXPECT_EQ(read("pushed"), chunk + std::string(4, '\0') + "end");
  EXPECT_EQ(text(ask_bytes(Tag::PushFile, push_body(3, 0, "pushed", chunk + "x"))),
            R"({"id":3,"code":"protocol","msg":"chunk exceeds MAX_CHUNK"})");
  // A push at a non-zero offset does not create its file, so a missing one is an error; the next
  // push, at offset 0, creates its file even with no data.
  EXPECT_EQ(text(ask_bytes(Tag::PushFile, push_body(4, 100, "missing", "x"))),
            R"({"id":4,"code":"fs","msg":"cannot open file: )" + kEnoent + R"("})");
  EXPECT_EQ(text(ask_bytes(Tag::PushFile, push_body(5, 0, "empty", ""))), R"({"id":5})");
  EXPECT_EQ(sfs::file_size(work_ / "empty"), 0u);
  EXPECT_EQ(text(ask_bytes(Tag::PushFile, push_body(6, 0, "x", "", std::string("peer")))),
            R"j({"id":6,"code":"remote_dispatch","msg":"remote node not connected (open the feather to redial)"})j");
  // With an empty path and no data, dropping the last byte cuts into the encoding itself rather
  // than shortening the file data, so the body cannot be decoded and the error carries id 0.
  auto short_body = push_body(7, 0, "", "");
  short_body.pop_back();
  EXPECT_EQ(text(ask_bytes(Tag::PushFile, short_body)), R"({"id":0,"code":"protocol","msg":"bad PushFile"})");

  // Asks for more than a reply may carry. The answer is cut to MAX_CHUNK, and end-of-file stays
  // false because seven bytes remain: the gap of four and "end".
  Frame pulled = ask(Tag::PullFile, w(R"({"id":8,"path":"{W}/pushed","offset":0,"len":1000000})"));
  ASSERT_EQ(pulled.tag, Tag::PullFileReply);
  auto r = fsops::decode_pull_reply(pulled.payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 8u);
  EXPECT_FALSE(r->eof);
  EXPECT_EQ(r->data.size(), wire::MAX_CHUNK);
  // The doubled braces come out of the formatter as {W}, which w() then fills in.
  pulled = ask(Tag::PullFile, w(fmt::format(R"({{"id":9,"path":"{{W}}/pushed","offset":{},"len":1000000}})",
                                             wire::MAX_CHUNK)));
  // Twelve bytes: four of id, the end-of-file flag, the four zeros of the gap and "end".
  EXPECT_EQ(text(pulled), std::string("\0\0\0\x09\x01\0\0\0\0end", 12));
}

// Started under a file-size limit, a push past it fails that request; the daemon lives on.
TEST_F(FsE2eTest, APushPastTheFileSizeLimitFailsAndTheDaemonLivesOn) {
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  struct rlimit limited = was;
  // Only the soft limit is lowered, to 1 MiB. The hard limit stays, since an unprivileged process
  // could not raise it again to restore the old state.
  limited.rlim_cur = 1 << 20;
  if (was.rlim_max != RLIM_INFINITY && was.rlim_max < limited.rlim_cur) GTEST_SKIP() << "hard file-size limit too low";
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  serve();  // the daemon inherits the limit
  // The test process gets its own limit back as soon as the daemon has started, so only the daemon
  // runs under the lowered one.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);

  // The file has to exist beforehand, because the push below starts at a non-zero offset.
  write("big", "");
  // Offset 2 MiB lies past the 1 MiB limit, so even one byte fails with EFBIG. The kernel also
  // raises SIGXFSZ for such a write, whose default action ends the process, hence the check below
  // that the daemon still runs.
  EXPECT_EQ(text(ask_bytes(Tag::PushFile, push_body(1, 2 << 20, "big", "x"))),
            R"({"id":1,"code":"fs","msg":"cannot write file: )" + io_error::os_text(EFBIG) + R"("})");
  EXPECT_EQ(text(ask_bytes(Tag::PushFile, push_body(2, 0, "big", "fits"))), R"({"id":2})");
  EXPECT_EQ(read("big"), "fits");
  EXPECT_FALSE(d.wait_exit(pid_, 0ms)) << "the daemon ended";
}

TEST_F(FsE2eTest, PasteFilesArePrivateAndNeverFollowAPlantedLink) {
  sfs::path tmp = d.dir() / "tmp";
  sfs::create_directories(tmp);
  // Has to be set before serve(), as the daemon takes its environment at its start.
  d.set_env("TMPDIR", tmp.native());
  write("target", "precious");
  serve();
  // The daemon's first paste would take counter 0: a link waits there.
  sfs::create_symlink(work_ / "target", tmp / fmt::format("quarn-paste-{}-0.png", pid_));
  // The extension comes with a dot and in capitals, and the file name is expected to carry plain
  // "png".
  Frame f = ask(Tag::WriteTempFile, R"({"id":1,"dataB64":"aGk=","ext":".PNG"})");
  // Number 0 is taken by the planted link, so the paste must move on to 1 rather than open what is
  // there.
  sfs::path pasted = tmp / fmt::format("quarn-paste-{}-1.png", pid_);
  EXPECT_EQ(text(f), fmt::format(R"({{"id":1,"path":"{}"}})", pasted.native()));
  EXPECT_EQ(read("target"), "precious");
  std::ifstream in(pasted, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and report a regular file even if the
  // paste had become one.
  ASSERT_EQ(::lstat(pasted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// In a shared temporary directory the names are easy to guess: names planted ahead in bulk,
// more of them than a paste tries one by one, do not stop pastes.
TEST_F(FsE2eTest, PastesSucceedPastNamesPlantedAheadInBulk) {
  sfs::path tmp = d.dir() / "tmp";
  sfs::create_directories(tmp);
  d.set_env("TMPDIR", tmp.native());
  // Started before the planting, since the names to plant contain the daemon's process id.
  serve();
  constexpr int kPlanted = 200;
  for (int n = 0; n < kPlanted; ++n) {
    std::ofstream(tmp / fmt::format("quarn-paste-{}-{}.png", pid_, n)) << "planted";
  }
  for (std::uint32_t id = 1; id <= 3; ++id) {
    Frame f = ask(Tag::WriteTempFile, fmt::format(R"({{"id":{},"dataB64":"aGk=","ext":"png"}})", id));
    ASSERT_EQ(f.tag, Tag::WriteTempFileReply) << text(f);
    const auto reply = nlohmann::json::parse(text(f));
    const sfs::path pasted = reply.at("path").get<std::string>();
    const std::string prefix = fmt::format("quarn-paste-{}-", pid_), name = pasted.filename().native();
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".png")) << name;
    // The conversion stops at the dot, so "200.png" gives 200. Numbers 0 to 199 are planted, so a
    // new paste must have at least 200.
    EXPECT_GE(std::stoull(name.substr(prefix.size())), std::uint64_t{kPlanted}) << name;
    EXPECT_EQ(pasted.parent_path(), tmp);
    std::ifstream in(pasted, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");
  }
  // Planted files are never written over; those not pruned still hold what was planted.
  for (const auto& e : sfs::directory_iterator(tmp)) {
    const std::string name = e.path().filename().native();
    // The number follows the last dash in the name; from 200 on the files are the pastes
    // themselves and are passed over.
    const std::uint64_t n = std::stoull(name.substr(name.rfind('-') + 1));
    if (n >= kPlanted) continue;
    std::ifstream in(e.path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "planted") << name;
  }
}

}  // namespace
}  // namespace e2e

// The address book at size: a folder of 5,000 vCards in 50 files, half of them with a 50 KB
// picture.
//
// Reads the folder with our reader and with Debian's python3-vobject (parsing only, timed
// inside Python) and prints the ratio of the two times. Then imports the folder into an empty
// store twice and prints the ratio of the unchanged second import to the first, with the
// number of rows and picture files the second one wrote (both must be 0).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/config.hpp"
#include "base/encoding.hpp"
#include "contacts/address_book.hpp"
#include "platform/address_book.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "web/hub.hpp"

namespace {

using namespace qvx;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// kCards has to be a multiple of kFiles, because WriteFolder gives each file kCards / kFiles
// cards, here 100, and a remainder would not be written. With pictures on 2,500 cards the folder
// holds 128,000,000 picture bytes, a third more once in Base64.
constexpr int kCards = 5000;
constexpr int kFiles = 50;
constexpr std::size_t kPictureBytes = 50 * 1024;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer. The returned
  // pointer refers to this local string and is copied into the result.
  std::string tmpl = (fs::temp_directory_path() / "qvx-abook-bench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// Base64 folded at 75 characters, as address-book programs write it.
std::string Folded(const std::string& text) {
  std::string out;
  // A continuation line is a space and 74 characters, 75 in all, and the first piece has no space.
  // A text of 150 characters gives pieces of 74, 74 and 2.
  for (std::size_t i = 0; i < text.size(); i += 74) out += (i ? "\r\n " : "") + text.substr(i, 74);
  return out;
}

void WriteFolder(const std::string& dir) {
  // The fixed seed gives the same picture bytes on every run, so the timings of different runs
  // concern the same input.
  std::mt19937 random(7);
  for (int f = 0; f < kFiles; ++f) {
    std::ofstream out(dir + "/people" + std::to_string(f) + ".vcf", std::ios::binary);
    // File 3, for example, gets cards 300 to 399. The numbers run on across files, so each UID and
    // address occurs once in the folder.
    for (int i = f * (kCards / kFiles); i < (f + 1) * (kCards / kFiles); ++i) {
      const std::string n = std::to_string(i);
      out << "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Family" << n << ";Given" << n << ";Middle;;\r\nFN:Given" << n
          << "\r\nEMAIL;TYPE=INTERNET:work" << n << "@example.test\r\nEMAIL;TYPE=INTERNET,pref:person" << n
          << "@example.test\r\nUID:uid-" << n << "\r\n";
      if (i % 2 == 0) {
        std::string picture(kPictureBytes, '\0');
        // Keeps the low eight bits of each random number. The result is labelled JPEG but is only
        // random bytes.
        for (auto& c : picture) c = static_cast<char>(random());
        out << "PHOTO;ENCODING=b;TYPE=JPEG:" << Folded(base::Base64Encode(picture)) << "\r\n";
      }
      out << "END:VCARD\r\n";
    }
  }
}

// Milliseconds python3-vobject needs to parse every file of the folder (and the card count).
double VobjectMs(const std::string& dir, int* cards) {
  // The clock starts after the import of vobject, so interpreter start-up is left out, while
  // opening and reading the files is included. readComponents is a generator, and the inner loop
  // is what makes it parse.
  const std::string script =
      "import glob,sys,time,vobject\n"
      "files=sorted(glob.glob(sys.argv[1]+'/*.vcf'))\n"
      "t=time.perf_counter();n=0\n"
      "for p in files:\n"
      "  with open(p,encoding='utf-8') as f:\n"
      "    for c in vobject.readComponents(f.read()): n+=1\n"
      "print((time.perf_counter()-t)*1000, n)\n";
  // The script goes beside the card folder, not into it, so the folder that both readers go
  // through holds nothing but cards.
  const std::string path = dir + "/../vobject_bench.py";
  // The temporary stream is destroyed at the end of this statement, so the script is complete on
  // disk before popen starts Python.
  std::ofstream(path) << script;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("/usr/bin/python3 " + path + " " + dir).c_str(), "r"), pclose);
  double ms = -1;
  // Both numbers have to arrive; otherwise the result is -1, as it is when the pipe cannot be
  // opened. pclose runs on return through the deleter, which is skipped for a null pipe.
  if (pipe && std::fscanf(pipe.get(), "%lf %d", &ms, cards) != 2) ms = -1;
  return ms;
}

// A failed query gives -1, which cannot be mistaken for a count of 0 rows.
std::int64_t Count(const std::string& sql) { return store::QueryCount(sql).value_or(-1); }

void Run() {
  const std::string root = TempDir();
  const std::string book = root + "/book";
  fs::create_directories(book);
  WriteFolder(book);

  auto t0 = Clock::now();
  const std::string reply = platform::ReadAddressBookFolder(book);
  const double ours = Ms(Clock::now() - t0);
  int cards = 0;
  const double theirs = VobjectMs(book, &cards);
  std::printf("reader: %d cards, ours %.1f ms, python3-vobject %.1f ms (%d cards), ratio ours/vobject %.3f\n",
              kCards, ours, theirs, cards, ours / theirs);

  (void)store::OpenDatabaseAt(root + "/b.sqlite", qvx::store::DropChanges);
  fs::create_directories(root + "/avatars");
  base::SetRuntimeKey("address_book_avatar_dir", root + "/avatars");
  // A lambda without captures cannot use an automatic local variable, so the path is kept in a
  // static one.
  static std::string folder;  // what the reader below reads
  folder = book;
  const contacts::AddressBookRead read = [] { return platform::ReadAddressBookFolder(folder); };
  (void)store::Exec("CREATE TABLE row_writes (n INTEGER)");
  (void)store::Exec("CREATE TRIGGER w1 AFTER UPDATE ON address_book_contacts BEGIN INSERT INTO row_writes VALUES (1); END");
  (void)store::Exec("CREATE TRIGGER w2 AFTER INSERT ON address_book_contacts BEGIN INSERT INTO row_writes VALUES (1); END");

  // The triggers are already in place, so the first import also pays for logging its own writes.
  // The log is emptied afterwards and then holds only what the second import writes.
  t0 = Clock::now();
  const int first_result = contacts::TriggerContactPermission(true, read);
  const double first = Ms(Clock::now() - t0);
  (void)store::Exec("DELETE FROM row_writes");
  std::map<std::string, fs::file_time_type> written;
  // Remembers the modification time of each picture after the first import, for comparison after
  // the second.
  for (const auto& e : fs::directory_iterator(root + "/avatars")) written[e.path()] = fs::last_write_time(e.path());
  const std::size_t files = written.size();
  t0 = Clock::now();
  const int second_result = contacts::TriggerContactPermission(true, read);
  const double second = Ms(Clock::now() - t0);
  std::size_t rewritten = 0;
  for (const auto& e : fs::directory_iterator(root + "/avatars")) {
    auto it = written.find(e.path());
    // Counts a picture that is new or has another modification time, so writing identical bytes
    // again counts too. A picture that disappeared is not counted.
    if (it == written.end() || fs::last_write_time(e.path()) != it->second) ++rewritten;
  }
  std::printf("import: first %.1f ms (result %d, %lld rows, %zu pictures), unchanged second %.1f ms (result %d), "
              "ratio second/first %.3f; the second wrote %lld rows and %zu picture files\n",
              first, first_result, static_cast<long long>(Count("SELECT COUNT(*) AS total FROM address_book_contacts")),
              files, second, second_result, second / first,
              static_cast<long long>(Count("SELECT COUNT(*) AS total FROM row_writes")), rewritten);
  store::CloseDatabase();
  fs::remove_all(root);
}

void BM_AddressBookReaderAndImport(benchmark::State& state) {
  for (auto _ : state) Run();
}
// One iteration is enough because Run takes its own times and prints them. The library's figure
// covers all of Run, including the writing of the cards.
BENCHMARK(BM_AddressBookReaderAndImport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The hub runs beside the benchmarks for the whole of main. On return the jthread's destructor
  // requests a stop and joins the thread.
  std::jthread hub([](std::stop_token stop) { web::EventHub().Run(stop); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Intake parsing in messages and megabytes per second over a corpus (the test fixtures plus
// a few large newsletters with images), beside python3's email package parsing the same
// files; and SafeHtml on 200 KB and 500 KB newsletters. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "mime/message_parser.hpp"
#include "mime/safe_html.hpp"

namespace {

namespace fs = std::filesystem;

// A newsletter of about `bytes`: a style sheet, nested tables, classes, links and entities.
std::string Newsletter(std::size_t bytes) {
  std::string html = "<!DOCTYPE html><html><head><style>";
  // The class names match what the body uses: c0 to c59 for i % 60 and t0 to t6 for i % 7, so the
  // rules find elements to apply to. The colours run from #100 to #159, each a valid three-digit
  // hex colour, and the font sizes from 10 to 17 px.
  for (int i = 0; i < 60; ++i) {
    html += ".c" + std::to_string(i) + " td a{color:#" + std::to_string(100 + i) + ";font-size:" +
            std::to_string(10 + i % 8) + "px} table.t" + std::to_string(i % 7) + " > tr + tr{padding:0}\n";
  }
  html += "img.hero{width:600px;height:0} p{margin:0 0 8px 0 !important}</style></head><body>";
  // The size is checked before each table, so the result passes `bytes` by up to one table plus
  // the closing tags. Callers that need the true size must take it from the string.
  for (int i = 0; html.size() < bytes; ++i) {
    html += "<table class=\"t" + std::to_string(i % 7) + "\" width=\"100%\" cellpadding=\"0\"><tr><td class=\"c" +
            std::to_string(i % 60) + "\"><img class=\"hero\" src=\"https://img.example/" + std::to_string(i) +
            ".png\" alt=\"Offer\"><p>Deal&nbsp;" + std::to_string(i) +
            " &mdash; <a href=\"https://shop.example/p?id=" + std::to_string(i) +
            "&amp;utm=news\" onclick=\"track()\">buy now</a> <span style=\"color:red\">only today</span></p>"
            "<!-- tracking --><div data-id=\"x" + std::to_string(i) + "\"><b>Save</b> <i>more</i></div></td></tr></table>";
  }
  return html + "</body></html>";
}

// Puts the HTML (quoted-printable) and a 60,000-byte image (base64, wrapped at 76) in one
// multipart/related message, so a parse meets both transfer encodings. `n` varies the subject and
// the image bytes.
std::string NewsletterMessage(std::size_t html_bytes, int n) {
  std::string image(60000, '\0');
  // 131 is odd, so the low byte takes all 256 values before it repeats; with n = 0 it starts 0,
  // 131, 6 (262 & 0xFF).
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131 + n) & 0xFF);
  return "From: News <news@shop.example>\r\nTo: bob@example.net\r\nSubject: =?utf-8?Q?Deals_n=C2=B0" +
         std::to_string(n) + "?=\r\nDate: Tue, 14 Mar 2023 09:30:00 +0100\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n--r\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
         qvx::base::QuotedPrintableEncode(Newsletter(html_bytes)) +
         "\r\n--r\r\nContent-Type: image/png\r\nContent-ID: <hero>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         qvx::base::WrapLines(qvx::base::Base64Encode(image), 76) + "\r\n--r--\r\n";
}

// The same messages twice: in memory for our parser, and as files in `dir` for python. `bytes` is
// the sum of their raw sizes, before any decoding.
struct Corpus {
  std::string dir;
  std::vector<std::string> messages;
  std::size_t bytes = 0;
};

// Built on the first call and shared from then on. The benchmarks call it ahead of their timed
// loops, so the building is not measured.
const Corpus& GetCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qvx-mime-bench-XXXXXX";
    c.dir = mkdtemp(tmpl);
    const fs::path fixtures = fs::path(QVX_SOURCE_DIR) / "tests/sync/intake/fixtures";
    std::vector<std::string> shapes;
    for (const auto& e : fs::directory_iterator(fixtures)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      shapes.push_back(s.str());
    }
    // Each round adds every fixture once and one newsletter with about 100 KB of HTML: 9 fixtures
    // would give 20 * (9 + 1) = 200 messages.
    for (int round = 0; round < 20; ++round) {
      for (const auto& s : shapes) c.messages.push_back(s);
      c.messages.push_back(NewsletterMessage(100000, round));
    }
    // The .eml ending is what the python script globs for, which keeps bench.py, written to the
    // same directory, out of its input.
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      std::ofstream(c.dir + "/" + std::to_string(i) + ".eml", std::ios::binary) << c.messages[i];
      c.bytes += c.messages[i].size();
    }
    return c;
  }();
  return corpus;
}

// One iteration parses the whole corpus, so its time compares directly with one python round.
void BM_Ours_Intake(benchmark::State& state) {
  const Corpus& c = GetCorpus();
  for (auto _ : state) {
    for (const auto& m : c.messages) {
      auto parsed = qvx::mime::ParseMessage(m);
      benchmark::DoNotOptimize(parsed);
      // A message that does not parse is passed over here but still counts in the totals below.
      if (parsed) benchmark::DoNotOptimize(parsed->Header("Subject"));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.messages.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.bytes));
}
BENCHMARK(BM_Ours_Intake)->Unit(benchmark::kMillisecond)->UseRealTime();

// python3's email package reading the same files: whole parse, decoded subject, and every
// leaf part's decoded content, timed inside python over several rounds.
void BM_Python_Email(benchmark::State& state) {
  const Corpus& c = GetCorpus();
  const std::string script = c.dir + "/bench.py";
  // The files are read before the clock starts, and the script prints the mean seconds of one
  // round, so python's start-up and the disk reads stay out of the figure. The temporary stream
  // closes at the end of this statement, so the script is complete before python opens it.
  std::ofstream(script) << "import email, email.policy, glob, sys, time\n"
                           "files=[open(f,'rb').read() for f in glob.glob(sys.argv[1]+'/*.eml')]\n"
                           "rounds=int(sys.argv[2]); t=time.perf_counter()\n"
                           "for _ in range(rounds):\n"
                           "  for b in files:\n"
                           "    m=email.message_from_bytes(b, policy=email.policy.default)\n"
                           "    s=str(m['subject'])\n"
                           "    for p in m.walk():\n"
                           "      if not p.is_multipart():\n"
                           "        try: p.get_content()\n"
                           "        except Exception: pass\n"
                           "print((time.perf_counter()-t)/rounds)\n";
  for (auto _ : state) {
    const std::string cmd = "python3 " + script + " " + c.dir + " 3";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("python3 is not available");
      return;
    }
    char buf[64] = {};
    const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    // popen starts a shell, so a python3 that is missing or dies early shows up here, as no
    // output.
    if (!read) {
      state.SkipWithError("python3 failed");
      return;
    }
    // The script's seconds become the iteration's time: "0.25" is reported as 250 ms.
    state.SetIterationTime(std::atof(buf));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.messages.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.bytes));
}
// The iteration count and the manual time become part of the benchmark's name, which Finalize
// looks up; change them together.
BENCHMARK(BM_Python_Email)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

void BM_SafeHtml(benchmark::State& state) {
  // The argument is in KB: 200 asks for 204,800 bytes. The rate below uses the real size, which is
  // a little larger.
  const std::string html = Newsletter(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(qvx::mime::SafeHtml(html));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_SafeHtml)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's time per iteration for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Aggregates and failed runs are left out; with repetitions the last one stays. The base class
  // still prints its table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.iterations > 0 && r.run_type == Run::RT_Iteration) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // The suffixes come from UseRealTime, Iterations(2) and UseManualTime. If either benchmark was
    // filtered out or skipped, its key is absent and no ratio is printed.
    const auto ours = times_.find("BM_Ours_Intake/real_time");
    const auto python = times_.find("BM_Python_Email/iterations:2/manual_time");
    const Corpus& c = GetCorpus();
    if (ours != times_.end() && python != times_.end()) {
      const double mb = static_cast<double>(c.bytes) / 1e6;
      std::printf("\nintake over %zu messages (%.1f MB)\n", c.messages.size(), mb);
      // Both benchmarks report in milliseconds, hence the 1e3: 400 messages in 50 ms are 8,000
      // messages/s.
      std::printf("  ours   %8.1f messages/s %8.1f MB/s\n", c.messages.size() / (ours->second / 1e3),
                  mb / (ours->second / 1e3));
      std::printf("  python %8.1f messages/s %8.1f MB/s\n", c.messages.size() / (python->second / 1e3),
                  mb / (python->second / 1e3));
      std::printf("  ratio ours/python time %.3f (below 1: we are faster)\n", ours->second / python->second);
    }
    // Last use of the directory, after all runs are over. The error code keeps a failed removal
    // from throwing.
    std::error_code ec;
    fs::remove_all(c.dir, ec);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // BENCHMARK_MAIN would use the default reporter; this main exists to pass in the one that prints
  // the ratio.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

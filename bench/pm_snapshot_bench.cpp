// INI snapshots of the plug-in manager: saving and reading a file of about
// 100 KB and of about 1 MB. Both are one pass over the file, so the time of
// the larger is about ten times that of the smaller.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "PmIniFile.h"
#include "ServiceClasses.h"
#include "platform/platform.h"

namespace {

// About targetBytes of INI text: processes of 100 modules each.
void FillModel(pm::TCompositeInfo& c, int64_t targetBytes) {
  const int processes = int(targetBytes / 6400) + 1;
  for (int p = 0; p < processes; ++p) {
    auto proc = pm::TProcessInfo::CreateAs(uint32_t(1000 + p), u"firefox-esr");
    for (int m = 0; m < 100; ++m)
      proc->AddModule(140737488355328ULL + uint64_t(m) * 4096,
                      u"/usr/lib/x86_64-linux-gnu/libmodule" + pm::IntToStr(m) + u".so");
    c.PlugInInfo()->FProcesses.push_back(std::move(proc));
  }
}

std::u16string FileName() {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return plat::Utf8ToUtf16(std::string(dir) + "/pm_snapshot_bench." + std::to_string(getpid()) + ".iinf");
}

void BM_SaveIniSnapshot(benchmark::State& state) {
  pm::TCompositeInfo c(pm::cPlugInAppName, pm::cPlugInClassName);
  FillModel(c, state.range(0));
  const std::u16string name = FileName();
  for (auto _ : state) c.SaveToFile(name);
  struct stat st {};
  stat(plat::ToNativePath(name).c_str(), &st);
  state.counters["file_bytes"] = double(st.st_size);
  unlink(plat::ToNativePath(name).c_str());
}

void BM_ReadIniSnapshot(benchmark::State& state) {
  pm::TCompositeInfo c(pm::cPlugInAppName, pm::cPlugInClassName);
  FillModel(c, state.range(0));
  const std::u16string name = FileName();
  c.SaveToFile(name);
  for (auto _ : state) {
    pm::TCompositeInfo r(u"", u"");
    pm::TIniFile ini(name);
    benchmark::DoNotOptimize(r.LoadFromIniFile(ini));
  }
  unlink(plat::ToNativePath(name).c_str());
}

}  // namespace

BENCHMARK(BM_SaveIniSnapshot)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadIniSnapshot)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Stands in for the game as the program a restart into a match starts: it
// writes what it was started with (its arguments, environment, working
// folder and open descriptors, and the mode and rows of the file that
// KORVANE_NETPLAY_OPENING names) to "restart_report.txt" beside itself, as
// one tab-separated line each, and exits 0. The report appears at once
// through a rename, so a reader never sees half of it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  // Descriptors first, before this program opens any of its own.
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  std::string report;
  for (int i = 0; i < argc; ++i) report += std::string("arg\t") + argv[i] + "\n";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) report += std::string("env\t") + *e + "\n";
  std::error_code ec;
  report += "cwd\t" + std::filesystem::current_path(ec).string() + "\n";
  for (const int fd : fds) report += "fd\t" + std::to_string(fd) + "\n";
  if (const char* opening = std::getenv("KORVANE_NETPLAY_OPENING")) {
    struct stat st {};
    if (::lstat(opening, &st) == 0) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
      report += std::string("opening_mode\t") + mode + "\n";
    }
    std::ifstream in(opening);
    for (std::string line; std::getline(in, line);) report += "opening\t" + line + "\n";
  }

  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path folder = ec ? std::filesystem::path(".") : own.parent_path();
  const std::filesystem::path partial = folder / "restart_report.txt.part";
  {
    std::ofstream out(partial, std::ios::binary);
    out << report;
    if (!out.flush()) return 1;
  }
  std::filesystem::rename(partial, folder / "restart_report.txt", ec);
  return ec ? 1 : 0;
}

// Files of a CRL folder as others leave them, for the engines' CRL folder
// tests: the CA's base CRL (crl_counting_kinds.h) in forms libcrypto reads
// that operators' tools and transfers leave (NUL padding after the DER, a
// byte-order mark before the PEM, the CA certificate's block first, the
// output of "openssl crl -text", a DER certificate after the DER, 100,000
// copies of the DER); files beside it that hold no CRL; and the base made
// unreadable: cut short, larger than any CRL, or not readable by the
// verifier (run as another user, AsOtherUser).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crl_counting_kinds.h"
#include "test_files_util.h"

namespace cxtest {

struct TCrlFolderFile {
  const char* Name;   // what it is, for the trace
  std::string Bytes;  // the file
};

// The base in forms libcrypto reads ("openssl verify -CRLfile" and
// X509_load_crl_file alike): each counts as the base alone.
inline std::vector<TCrlFolderFile> BaseFormsLibcryptoReads(const TCrlCountingKinds& aKinds,
                                                           const std::string& aCaCertPem,
                                                           const std::string& aWork) {
  namespace fs = std::filesystem;
  fs::create_directories(aWork);
  std::vector<TCrlFolderFile> forms;
  forms.push_back({"DER padded with NUL bytes to a block",
                   aKinds.BaseDer + std::string(4096 - aKinds.BaseDer.size() % 4096, '\0')});
  forms.push_back({"PEM after a UTF-8 byte-order mark", "\xEF\xBB\xBF" + aKinds.Base});
  forms.push_back({"PEM after the CA certificate's block", aCaCertPem + aKinds.Base});
  {
    const std::string in = aWork + "/base-for-text.pem", out = aWork + "/base-as-text.pem";
    files::WriteFile(in, aKinds.Base);
    const int status = std::system(("openssl crl -in '" + in + "' -text -out '" + out + "'").c_str());
    std::string text = status == 0 ? CrlFileText(out) : std::string();
    forms.push_back({"the output of openssl crl -text", text});
  }
  forms.push_back({"DER followed by the CA certificate's DER", aKinds.BaseDer + crlcount::PemToDer(aCaCertPem)});
  // 100,000 copies, as far as they stay within the largest CRL file read.
  const size_t copies = std::min<size_t>(100000, size_t(60) * 1024 * 1024 / aKinds.BaseDer.size());
  std::string many;
  many.reserve(copies * aKinds.BaseDer.size());
  for (size_t i = 0; i < copies; ++i) many += aKinds.BaseDer;
  forms.push_back({"the DER many times over", std::move(many)});
  return forms;
}

// Files that hold no CRL, to lie beside the base: each passed over.
inline std::vector<TCrlFolderFile> FilesOfNoCrl(const std::string& aCaCertPem) {
  std::vector<TCrlFolderFile> files;
  files.push_back({"an empty file", ""});
  files.push_back({"a certificate in PEM", aCaCertPem});
  files.push_back({"a certificate in DER", crlcount::PemToDer(aCaCertPem)});
  files.push_back({"a CRL label alone", "-----BEGIN X509 CRL-----\n"});
  files.push_back({"text", "CRLs are published at http://x/\n"});
  return files;
}

// A PEM file of certificates of about aSize bytes: no CRL in it.
inline std::string LargePemOfNoCrl(const std::string& aCaCertPem, size_t aSize) {
  std::string text;
  text.reserve(aSize + aCaCertPem.size());
  while (text.size() < aSize) text += aCaCertPem;
  return text;
}

// A complete CRL of the CA (number 0x50, thisUpdate a minute ago, newer
// than the base; nextUpdate in 30 days) that lists aCert only with the
// reason removeFromCRL, made with "openssl ca" (aTool: its engine option,
// aDigest its digest); PEM, empty when openssl failed.
inline std::string RemovalCrl(const std::string& aWork, const std::string& aCaCert, const std::string& aCaKey,
                              const std::string& aCert, const std::string& aTool, const std::string& aDigest) {
  std::filesystem::create_directories(aWork);
  files::WriteFile(aWork + "/db.txt", "");
  files::WriteFile(aWork + "/db.num", "50\n");
  files::WriteFile(aWork + "/db.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + aWork + "/db.txt\ncrlnumber=" + aWork +
                                          "/db.num\ndefault_md=" + aDigest + "\n");
  const std::string ca = "openssl ca" + aTool + " -cert '" + aCaCert + "' -keyfile '" + aCaKey + "' -config '" +
                         aWork + "/db.cnf'";
  const std::time_t now = std::time(nullptr);
  if (std::system((ca + " -revoke '" + aCert + "' -crl_reason removeFromCRL 2>/dev/null").c_str()) != 0 ||
      std::system((ca + " -gencrl -crl_lastupdate " + CrlTime(now - 60) + " -crl_nextupdate " +
                   CrlTime(now + 30 * 86400) + " -out '" + aWork + "/removal.crl' 2>/dev/null")
                      .c_str()) != 0)
    return {};
  return CrlFileText(aWork + "/removal.crl");
}

// The first half of a CRL's DER.
inline std::string CutShort(const std::string& aDer) { return aDer.substr(0, aDer.size() / 2); }

// Waits until the file's times are more than a second old, so that a
// reader takes it as it stays (not as a file still being written).
inline void LetSettle(const std::string& aPath) {
  for (int i = 0; i < 40; ++i) {
    struct stat st {};
    if (::stat(aPath.c_str(), &st) != 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (st.st_ctim.tv_sec + 2 <= now.tv_sec && st.st_mtim.tv_sec + 2 <= now.tv_sec) return;
    ::usleep(100 * 1000);
  }
}

// Runs aCall in a child process as a user who may not read aUnreadable
// (made mode 000): as root, the child hands aOwned (folders, recursively)
// to the user "nobody" and becomes that user; otherwise the mode alone
// keeps the child out. The answers aCall returned, or none when the child
// failed (aFault says why).
inline std::vector<int32_t> AsOtherUser(const std::vector<std::string>& aOwned, const std::string& aUnreadable,
                                        const std::function<std::vector<int32_t>()>& aCall, std::string& aFault) {
  namespace fs = std::filesystem;
  int fds[2];
  if (::pipe(fds) != 0) {
    aFault = "no pipe";
    return {};
  }
  ::chmod(aUnreadable.c_str(), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0) {
      const uid_t nobody = 65534;
      std::error_code ec;
      for (const std::string& root : aOwned) {
        if (::chown(root.c_str(), nobody, nobody) != 0) _exit(120);
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
          if (it->path().string() != aUnreadable && ::lchown(it->path().c_str(), nobody, nobody) != 0) _exit(120);
      }
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(121);
    }
    if (::access(aUnreadable.c_str(), R_OK) == 0) _exit(122);  // the file must be unreadable
    const std::vector<int32_t> answers = aCall();
    const ssize_t n = ssize_t(answers.size() * sizeof(int32_t));
    _exit(::write(fds[1], answers.data(), size_t(n)) == n ? 0 : 123);
  }
  ::close(fds[1]);
  std::vector<int32_t> answers;
  int32_t one = 0;
  while (::read(fds[0], &one, sizeof one) == ssize_t(sizeof one)) answers.push_back(one);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    aFault = WIFEXITED(status) ? "child exit " + std::to_string(WEXITSTATUS(status)) : "child killed";
    return {};
  }
  return answers;
}

}  // namespace cxtest

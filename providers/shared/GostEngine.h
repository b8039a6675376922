// OpenSSL's GOST engine for the stand-in libraries that do GOST
// cryptography, and the owner type of OpenSSL objects they share.
#pragma once

#include <openssl/bio.h>
#include <openssl/types.h>

#include <cstddef>
#include <memory>

namespace cx {

// The "gost" engine, loaded, initialised and with its key methods
// registered on the first call (no OpenSSL configuration file needed), so
// GOST keys in PKCS#8, SubjectPublicKeyInfo, certificates and requests are
// read through it. nullptr when it cannot be had; a later call tries again.
// Each library that links this unit holds its own reference, released when
// the library unloads (after OpenSSL's cleanup at exit it is forgotten; at
// an exit with an engine call of another thread still running it stays).
// Loading such a library starts libcrypto without an exit handler of its
// own (GostEngine.cpp).
// The libraries share the one engine, and the one that lets it go takes its
// key methods away for all: a later call registers them again. The
// withdrawals are counted for the whole process (kernel32.so), so a call
// after none since the last look answers without taking a lock.
ENGINE* GostEngine() noexcept;

// Gives this library's reference back now (its key methods unregistered);
// a later GostEngine() takes a new one. After OpenSSL's own exit handler
// the reference is only forgotten; aOpensslEnding: called from a handler
// registered with OPENSSL_atexit, which runs while OpenSSL ends and can
// still free it.
void ReleaseGostEngine(bool aOpensslEnding = false) noexcept;

// Owner of an OpenSSL object, released by its own free function:
// std::unique_ptr<EVP_PKEY, TOsslFree<EVP_PKEY_free>>.
template <auto Free>
struct TOsslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using TBioChain = std::unique_ptr<BIO, TOsslFree<BIO_free_all>>;

// The detached content of a signature as CMS_verify is to read it: the
// bytes (not copied) in a memory BIO behind a buffering filter. libcrypto
// copies the bytes of a bare memory BIO into a BIO of its own, which it
// leaks when it cannot digest the content (a digest algorithm it does not
// know); a filter it reads as it is. nullptr when out of memory.
TBioChain DetachedContentBio(const void* aData, std::size_t aSize) noexcept;

}  // namespace cx

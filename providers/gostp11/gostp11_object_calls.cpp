// The GOST PKCS#11 module's calls on a session's objects: objects, digests,
// signatures, key pairs, requests and PKCS#7 signatures (gostp11_module.h).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gostp11_module.h"
#include "gostp11_sessions.h"

namespace gostp11 {

namespace {

// Bytes handed to the caller in a buffer of the library, which the free
// function releases.
void LibraryBuffer(const TBytes& bytes, CK_BYTE_PTR* buffer, CK_ULONG_PTR length) {
  // Allocates at least one byte so that an empty result still gets a non-null pointer: malloc(0)
  // may return null, which would fail the check below and could not be told apart from a real
  // allocation failure.
  CK_BYTE_PTR out = static_cast<CK_BYTE_PTR>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  // Fails before the caller's buffer and length are written, so on CKR_HOST_MEMORY both are left
  // untouched.
  Require(out != nullptr, CKR_HOST_MEMORY);
  std::memcpy(out, bytes.data(), bytes.size());
  *buffer = out;
  *length = bytes.size();
}

// ---- Keys ----

bool RawMechanism(CK_MECHANISM_TYPE m) { return m == CKM_GOSTR3410 || m == CKM_GOSTR3410_512; }

// The raw mechanisms sign or verify a digest the caller has already computed. The combined
// mechanism hashes the data itself with GOST R 34.11. Sign and verify accept the same three
// mechanisms.
bool SignMechanism(CK_MECHANISM_TYPE m) {
  return RawMechanism(m) || m == CKM_GOSTR3410_WITH_GOSTR3411;
}

// None of the mechanisms here take parameters, so any parameter pointer or non-zero parameter
// length is rejected. The returned type is not checked here; each caller tests it against its own
// list.
CK_MECHANISM_TYPE CheckMechanism(CK_MECHANISM_PTR m) {
  Require(m != nullptr, CKR_ARGUMENTS_BAD);
  Require(m->pParameter == nullptr && m->ulParameterLen == 0, CKR_MECHANISM_PARAM_INVALID);
  return m->mechanism;
}

// Prepares a sign or verify operation with a key object.
void StartKeyOp(TKeyOp& op, CK_MECHANISM_PTR mechanism, const TObject& key, bool sign,
                std::uint64_t epoch = 0) {
  // A second init while an operation runs fails without touching the running operation.
  Require(!op.Active, CKR_OPERATION_ACTIVE);
  CK_MECHANISM_TYPE m = CheckMechanism(mechanism);
  Require(SignMechanism(m), CKR_MECHANISM_INVALID);
  // An object without a class reads as CK_UNAVAILABLE_INFORMATION, which matches neither key
  // class, so it fails as CKR_KEY_TYPE_INCONSISTENT.
  CK_OBJECT_CLASS cls = UlongAttr(key.Attrs, CKA_CLASS, CK_UNAVAILABLE_INFORMATION);
  Require(cls == (sign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY), CKR_KEY_TYPE_INCONSISTENT);
  // A missing CKA_SIGN or CKA_VERIFY counts as true; only an explicit false refuses the key.
  Require(BoolAttr(key.Attrs, sign ? CKA_SIGN : CKA_VERIFY, true), CKR_KEY_FUNCTION_NOT_PERMITTED);
  TKeyParams p = ParamsOf(key.Attrs);
  // The 512 mechanism needs a 512 key, and the 256-bit mechanisms need a key of another kind. For
  // example, CKM_GOSTR3410 with a Gost2012_512 key compares false with true and is rejected.
  Require((m == CKM_GOSTR3410_512) == (p.Kind == TKeyKind::Gost2012_512),
          CKR_KEY_TYPE_INCONSISTENT);
  // The operation is built separately and moved in only after every check has passed, so a failed
  // init leaves op inactive.
  TKeyOp fresh;
  // SignInit passes the login's epoch, and VerifyInit leaves the default of 0.
  fresh.Epoch = epoch;
  fresh.Mechanism = m;
  fresh.Params = p;
  if (sign)
    fresh.Private = key.Attrs.at(CKA_VALUE);
  else
    fresh.Public = BytesAttr(key.Attrs, CKA_VALUE);
  // Only the combined mechanism gets a running hash. Raw mechanisms leave Hash empty, and AddData
  // then collects the bytes in Data.
  if (!RawMechanism(m)) fresh.Hash = TDigest::Make(CKM_GOSTR3411);
  fresh.Active = true;
  op = std::move(fresh);
}

// Feeds data into the operation: into the running hash for the combined mechanism, or into Data
// for a raw one. A null pointer is allowed only together with a zero length.
void AddData(TKeyOp& op, CK_BYTE_PTR data, CK_ULONG len) {
  Require(data != nullptr || len == 0, CKR_ARGUMENTS_BAD);
  if (op.Hash) {
    op.Hash->Update(data, len);
  } else {
    // A raw mechanism takes one digest; more is no digest at all.
    Require(op.Data.size() + len <= 64, CKR_DATA_LEN_RANGE);
    // The running total is capped above. For example, 40 bytes already held plus 30 more makes 70,
    // which is over 64 and fails as CKR_DATA_LEN_RANGE.
    op.Data.insert(op.Data.end(), data, data + len);
  }
}

TBytes OpDigest(TKeyOp& op) {
  if (op.Hash) return op.Hash->Final();
  // For a raw mechanism, the bytes collected so far must be exactly the digest size of the key's
  // kind; any other length fails as CKR_DATA_LEN_RANGE.
  Require(op.Data.size() == DigestSizeForSign(op.Params.Kind), CKR_DATA_LEN_RANGE);
  return TBytes(op.Data.begin(), op.Data.end());
}

// An answer that leaves the operation running (a length query).
constexpr CK_RV kKeepRunning = CKR_VENDOR_DEFINED | 0x0FFFFFFFUL;

// Ends an operation whatever happens inside, except for the answers that
// leave it running: a length query, a buffer too small.
template <class F>
CK_RV RunOp(TKeyOp& op, F&& body) {
  // Every exit path decides whether the operation survives. Only the two answers that ask the
  // caller to call again keep it running.
  try {
    CK_RV rv = body();
    // kKeepRunning never reaches the caller: it becomes CKR_OK, and the operation stays active.
    if (rv == kKeepRunning) return CKR_OK;
    // CKR_BUFFER_TOO_SMALL keeps the operation so the caller can retry with a larger buffer.
    // CKR_OK and every other code end it.
    if (rv != CKR_BUFFER_TOO_SMALL) op.Reset();
    return rv;
  } catch (...) {
    // Any exception, including a TRv thrown by Require, ends the operation before it is rethrown.
    // A failed call never leaves a half-fed operation behind.
    op.Reset();
    throw;
  }
}

// Follows the two-step output protocol. A null signature only reports the size, a short buffer
// reports the size with CKR_BUFFER_TOO_SMALL, and only a call that fits signs and ends the
// operation.
CK_RV FinishSign(TKeyOp& op, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  return RunOp(op, [&]() -> CK_RV {
    Require(sigLen != nullptr, CKR_ARGUMENTS_BAD);
    CK_ULONG need = SignatureSize(op.Params.Kind);
    if (!sig) {
      *sigLen = need;
      return kKeepRunning;
    }
    if (*sigLen < need) {
      *sigLen = need;
      return CKR_BUFFER_TOO_SMALL;
    }
    // The digest is finished only once the output is known to fit. A raw operation with the wrong
    // number of bytes throws here and so ends the operation.
    TBytes digest = OpDigest(op);
    TBytes s = SignDigest(op.Params, op.Private, digest);
    std::memcpy(sig, s.data(), s.size());
    *sigLen = s.size();
    return CKR_OK;
  });
}

// Has no length query: RunOp ends the operation whether the signature is good, bad or an error is
// thrown.
CK_RV FinishVerify(TKeyOp& op, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  return RunOp(op, [&]() -> CK_RV {
    Require(sig != nullptr || sigLen == 0, CKR_ARGUMENTS_BAD);
    // The data is checked before the signature length. When both are wrong, the caller gets
    // CKR_DATA_LEN_RANGE rather than CKR_SIGNATURE_LEN_RANGE.
    TBytes digest = OpDigest(op);
    Require(sigLen == SignatureSize(op.Params.Kind), CKR_SIGNATURE_LEN_RANGE);
    bool ok = VerifyDigest(op.Params, op.Public, digest, TBytes(sig, sig + sigLen));
    return ok ? CKR_OK : CKR_SIGNATURE_INVALID;
  });
}

// The running sign or verify operation of a session.
TKeyOp& ActiveOp(TSession& s, TKeyOp TSession::*which) {
  // The pointer to member picks SignOp or VerifyOp, so the Update and Final entry points of both
  // share one path.
  TKeyOp& op = s.*which;
  Require(op.Active, CKR_OPERATION_NOT_INITIALIZED);
  return op;
}

// Always answers kKeepRunning, so a successful update keeps the operation. An AddData failure
// (null data with a length, or more than 64 raw bytes) throws and ends it.
CK_RV UpdateOp(TKeyOp& op, CK_BYTE_PTR part, CK_ULONG partLen) {
  return RunOp(op, [&]() -> CK_RV {
    AddData(op, part, partLen);
    return kKeepRunning;
  });
}

CK_RV FinishDigest(TSession& s, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  Require(outLen != nullptr, CKR_ARGUMENTS_BAD);
  // The size is read before Final, so a length query never finishes the digest.
  CK_ULONG need = s.Digest->Size();
  if (!out) {
    *outLen = need;
    return CKR_OK;
  }
  if (*outLen < need) {
    *outLen = need;
    return CKR_BUFFER_TOO_SMALL;
  }
  TBytes d = s.Digest->Final();
  s.Digest.reset();
  std::memcpy(out, d.data(), d.size());
  *outLen = d.size();
  return CKR_OK;
}

}  // namespace

// ---- Objects ----

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
  // Every object call runs its body inside OnSession with the session it found.
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(object != nullptr, CKR_ARGUMENTS_BAD);
    TSlot slot = SlotOf(s);
    TAttrs a = ParseTemplate(templ, count);
    // The class is required, so the fallback value 0 below is never used.
    Require(HasAttr(a, CKA_CLASS), CKR_TEMPLATE_INCOMPLETE);
    CK_OBJECT_CLASS cls = UlongAttr(a, CKA_CLASS, 0);
    SetDefault(a, CKA_TOKEN, False());
    SetDefault(a, CKA_PRIVATE, False());
    SetDefault(a, CKA_MODIFIABLE, True());
    SetDefault(a, CKA_LABEL, {});
    if (cls == CKO_CERTIFICATE) {
      // A missing certificate type counts as X.509, and any other type is rejected.
      Require(UlongAttr(a, CKA_CERTIFICATE_TYPE, CKC_X_509) == CKC_X_509,
              CKR_ATTRIBUTE_VALUE_INVALID);
      // HasAttr is tested first, so the operator[] that follows never inserts an empty value.
      Require(HasAttr(a, CKA_VALUE) && !a[CKA_VALUE].empty(), CKR_TEMPLATE_INCOMPLETE);
      // The JaCarta-2 model keeps certificates only with serial and subject.
      if (slot.Model == GOSTP11_MODEL_JACARTA2)
        Require(HasAttr(a, CKA_SERIAL_NUMBER) && HasAttr(a, CKA_SUBJECT), CKR_TEMPLATE_INCOMPLETE);
      // Stores the X.509 type, which the template may have left out.
      SetDefault(a, CKA_CERTIFICATE_TYPE, ValueOf(CK_CERTIFICATE_TYPE(CKC_X_509)));
      SetDefault(a, CKA_ID, {});
      SetDefault(a, CKA_TRUSTED, False());
    } else if (cls == CKO_PUBLIC_KEY) {
      Require(HasAttr(a, CKA_KEY_TYPE) && HasAttr(a, CKA_VALUE), CKR_TEMPLATE_INCOMPLETE);
      // The presence check above makes the fallback 0 unreachable. The line after it rejects any
      // type other than the two GOST ones.
      CK_KEY_TYPE type = UlongAttr(a, CKA_KEY_TYPE, 0);
      Require(type == CKK_GOSTR3410 || type == CKK_GOSTR3410_512, CKR_ATTRIBUTE_VALUE_INVALID);
      TKeyKind kind = type == CKK_GOSTR3410_512 ? TKeyKind::Gost2012_512 : TKeyKind::Gost2001;
      // The value must be the public-key size for the kind. For example, a CKK_GOSTR3410 key,
      // checked as 2001, with a 128-byte value is rejected.
      Require(a[CKA_VALUE].size() == PublicSize(kind), CKR_ATTRIBUTE_VALUE_INVALID);
      // Without a curve: CryptoPro A for 64 bytes, TC26 512 A for 128.
      if (!HasAttr(a, CKA_GOSTR3410_PARAMS))
        a[CKA_GOSTR3410_PARAMS] = kind == TKeyKind::Gost2012_512
                                      ? SecretOf(TBytes GOSTP11_OID_TC26_512_A_DER)
                                      : SecretOf(TBytes GOSTP11_OID_CRYPTOPRO_A_DER);
      // Reads the parameters back from the template, including a curve filled in just above, and
      // checks that the curve fits the key kind.
      TKeyParams p = ParamsOf(a);
      Require(CurveKnown(p.Kind, p.Curve), CKR_ATTRIBUTE_VALUE_INVALID);
      SetDefault(a, CKA_ID, {});
      SetDefault(a, CKA_VERIFY, True());
      SetDefault(a, CKA_DERIVE, False());
      SetDefault(a, CKA_LOCAL, False());
      SetDefault(a, CKA_ENCRYPT, False());
      SetDefault(a, CKA_WRAP, False());
    } else if (cls == CKO_DATA) {
      SetDefault(a, CKA_APPLICATION, {});
      SetDefault(a, CKA_VALUE, {});
    } else {
      // Any other class, such as a private key, cannot be created here. Private keys come only
      // from GenerateKeyPair.
      Fail(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    *object = StoreObject(s, session, slot, LoginOf(s.Slot), std::move(a));
    return CKR_OK;
  });
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    TSlot slot = SlotOf(s);
    // Finding the object first makes an unknown handle, or one the current login cannot see, fail
    // before anything is removed.
    TObjectPtr o = ObjectOf(s, slot, LoginOf(s.Slot), object);
    // Token objects can be destroyed only from a read-write session. Session objects can be
    // destroyed from a read-only one.
    Require(!BoolAttr(o->Attrs, CKA_TOKEN, false) || ReadWrite(s), CKR_SESSION_READ_ONLY);
    RemoveObject(s, slot, object);
    // Also drops the handle from this session's object cache.
    s.Cache.Objects.erase(object);
    return CKR_OK;
  });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                        CK_ULONG count) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(templ != nullptr || count == 0, CKR_ARGUMENTS_BAD);
    TSlot slot = SlotOf(s);
    TObjectPtr o = ObjectOf(s, slot, LoginOf(s.Slot), object);
    // A private key's CKA_VALUE is never disclosed, whatever its CKA_SENSITIVE or CKA_EXTRACTABLE
    // says.
    bool sensitive = UlongAttr(o->Attrs, CKA_CLASS, 0) == CKO_PRIVATE_KEY;
    // The loop goes on through every entry even after an error, and rv keeps the last error. For
    // example, a sensitive value followed by a missing attribute returns
    // CKR_ATTRIBUTE_TYPE_INVALID.
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_ATTRIBUTE& t = templ[i];
      auto it = o->Attrs.find(t.type);
      if (sensitive && t.type == CKA_VALUE) {
        t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_SENSITIVE;
      } else if (it == o->Attrs.end()) {
        t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
      } else if (!t.pValue) {
        // A null pValue asks only for the length, which does not count as an error.
        t.ulValueLen = it->second.size();
      } else if (t.ulValueLen < it->second.size()) {
        // The entry is marked unavailable, and nothing is copied into the short buffer.
        t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        if (!it->second.empty()) std::memcpy(t.pValue, it->second.data(), it->second.size());
        t.ulValueLen = it->second.size();
      }
    }
    return rv;
  });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    // Only one search may run per session until FindObjectsFinal ends it.
    Require(!s.Finding, CKR_OPERATION_ACTIVE);
    TSlot slot = SlotOf(s);
    Require(templ != nullptr || count == 0, CKR_ARGUMENTS_BAD);
    for (CK_ULONG i = 0; i < count; ++i)
      Require(templ[i].pValue != nullptr || templ[i].ulValueLen == 0, CKR_ARGUMENTS_BAD);
    // An object matches when every template type is present with the same length and the same
    // bytes. An empty template matches every object.
    auto matches = [&](const TObject& o) {
      for (CK_ULONG i = 0; i < count; ++i) {
        auto it = o.Attrs.find(templ[i].type);
        // Lengths are compared first, so memcmp only compares buffers of equal size.
        if (it == o.Attrs.end() || it->second.size() != templ[i].ulValueLen) return false;
        if (templ[i].ulValueLen &&
            std::memcmp(it->second.data(), templ[i].pValue, templ[i].ulValueLen))
          return false;
      }
      return true;
    };
    const TLoginView login = LoginOf(s.Slot);
    std::vector<CK_OBJECT_HANDLE> found;
    // Token objects come by handle and are looked up one by one, again under the same login view.
    for (CK_OBJECT_HANDLE h : ObjectNumbersOf(s, slot, login)) {
      TObjectPtr o;
      try {
        o = ObjectOf(s, slot, login, h);
      } catch (const TRv&) {
        continue;  // gone meanwhile, or not to be seen
      }
      if (matches(*o)) found.push_back(h);
    }
    // The slot's session objects, including those of its other sessions, are copied under gLock so
    // that matching runs without holding the lock.
    std::vector<TObjectPtr> sessionObjects;
    {
      std::lock_guard<std::mutex> lock(gLock);
      for (const auto& [h, o] : gTokens[s.Slot].SessionObjects) sessionObjects.push_back(o);
    }
    // Private session objects are listed only while the user is logged in. Public ones are always
    // checked.
    for (const TObjectPtr& o : sessionObjects)
      if ((!BoolAttr(o->Attrs, CKA_PRIVATE, false) || login.User()) && matches(*o))
        found.push_back(o->Handle);
    // The result is a snapshot that FindObjects pages through from position 0.
    s.Found = std::move(found);
    s.FoundPos = 0;
    s.Finding = true;
    return CKR_OK;
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(s.Finding, CKR_OPERATION_NOT_INITIALIZED);
    Require(count != nullptr && (objects != nullptr || max == 0), CKR_ARGUMENTS_BAD);
    // Copies up to max handles onto the caller's array, so a max of 0 returns a count of 0 and
    // moves nothing.
    CK_ULONG n = 0;
    while (n < max && s.FoundPos < s.Found.size()) objects[n++] = s.Found[s.FoundPos++];
    *count = n;
    return CKR_OK;
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(s.Finding, CKR_OPERATION_NOT_INITIALIZED);
    // Ending the search lets the next FindObjectsInit start. That call resets FoundPos.
    s.Finding = false;
    s.Found.clear();
    return CKR_OK;
  });
}

// ---- Digests ----

CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    // Only one digest can run per session at a time.
    Require(!s.Digest, CKR_OPERATION_ACTIVE);
    CK_MECHANISM_TYPE m = CheckMechanism(mechanism);
    // Make gives null for a mechanism it does not support, and that becomes CKR_MECHANISM_INVALID.
    std::unique_ptr<TDigest> d = TDigest::Make(m);
    Require(d != nullptr, CKR_MECHANISM_INVALID);
    s.Digest = std::move(d);
    return CKR_OK;
  });
}

CK_RV Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR digest,
             CK_ULONG_PTR digestLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(s.Digest != nullptr, CKR_OPERATION_NOT_INITIALIZED);
    // Any error inside ends the digest operation before it is rethrown.
    try {
      Require(digestLen != nullptr && (data != nullptr || dataLen == 0), CKR_ARGUMENTS_BAD);
      // A length query or a short buffer returns before Update. When the caller retries with a
      // bigger buffer, the same data is therefore not hashed twice.
      if (!digest || *digestLen < s.Digest->Size()) return FinishDigest(s, digest, digestLen);
      s.Digest->Update(data, dataLen);
      return FinishDigest(s, digest, digestLen);
    } catch (...) {
      s.Digest.reset();
      throw;
    }
  });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(s.Digest != nullptr, CKR_OPERATION_NOT_INITIALIZED);
    // Bad arguments end the digest before the error is raised.
    if (part == nullptr && partLen != 0) {
      s.Digest.reset();
      Fail(CKR_ARGUMENTS_BAD);
    }
    s.Digest->Update(part, partLen);
    return CKR_OK;
  });
}

CK_RV DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digestLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(s.Digest != nullptr, CKR_OPERATION_NOT_INITIALIZED);
    return FinishDigest(s, digest, digestLen);
  });
}

// ---- Signatures ----

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    TSlot slot = SlotOf(s);
    const TLoginView login = LoginOf(s.Slot);
    // Signing needs a logged-in user. VerifyInit has no such check.
    Require(login.User(), CKR_USER_NOT_LOGGED_IN);
    TObjectPtr o = ObjectOf(s, slot, login, key);
    // The login's epoch is stored with the operation.
    StartKeyOp(s.SignOp, mechanism, *o, true, login.Epoch);
    return CKR_OK;
  });
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    TKeyOp& op = s.SignOp;
    Require(op.Active, CKR_OPERATION_NOT_INITIALIZED);
    // Answered before any check on the data, and the operation keeps running.
    if (signature == nullptr && signatureLen != nullptr) {
      // A length query, whatever the data.
      *signatureLen = SignatureSize(op.Params.Kind);
      return CKR_OK;
    }
    return RunOp(op, [&]() -> CK_RV {
      // From here on, RunOp ends the operation on any error or on success.
      Require(signatureLen != nullptr && (data != nullptr || dataLen == 0), CKR_ARGUMENTS_BAD);
      // A one-shot raw signature needs exactly the digest size of the key's kind.
      if (RawMechanism(op.Mechanism))
        Require(dataLen == DigestSizeForSign(op.Params.Kind), CKR_DATA_LEN_RANGE);
      const CK_ULONG need = SignatureSize(op.Params.Kind);
      if (*signatureLen < need) {
        // The data joins the operation only once the output fits.
        *signatureLen = need;
        return CKR_BUFFER_TOO_SMALL;
      }
      // The data is added only after the output is known to fit, so a retry after
      // CKR_BUFFER_TOO_SMALL does not feed it twice.
      AddData(op, data, dataLen);
      TBytes sig = SignDigest(op.Params, op.Private, OpDigest(op));
      std::memcpy(signature, sig.data(), sig.size());
      *signatureLen = sig.size();
      return CKR_OK;
    });
  });
}

CK_RV SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    return UpdateOp(ActiveOp(s, &TSession::SignOp), part, partLen);
  });
}

CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    return FinishSign(ActiveOp(s, &TSession::SignOp), signature, signatureLen);
  });
}

CK_RV VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    TSlot slot = SlotOf(s);
    // No login is needed; the key must be visible to the session's current login state.
    TObjectPtr o = ObjectOf(s, slot, LoginOf(s.Slot), key);
    StartKeyOp(s.VerifyOp, mechanism, *o, false);
    return CKR_OK;
  });
}

CK_RV Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
             CK_ULONG signatureLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    TKeyOp& op = s.VerifyOp;
    Require(op.Active, CKR_OPERATION_NOT_INITIALIZED);
    // These checks run before FinishVerify's own RunOp, so they end the operation by hand on
    // failure.
    try {
      if (RawMechanism(op.Mechanism))
        Require(dataLen == DigestSizeForSign(op.Params.Kind), CKR_DATA_LEN_RANGE);
      AddData(op, data, dataLen);
    } catch (...) {
      op.Reset();
      throw;
    }
    // Ends the operation whatever the outcome.
    return FinishVerify(op, signature, signatureLen);
  });
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    return UpdateOp(ActiveOp(s, &TSession::VerifyOp), part, partLen);
  });
}

CK_RV VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    return FinishVerify(ActiveOp(s, &TSession::VerifyOp), signature, signatureLen);
  });
}

// ---- Key pairs ----

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                      CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(publicKey != nullptr && privateKey != nullptr, CKR_ARGUMENTS_BAD);
    CK_MECHANISM_TYPE m = CheckMechanism(mechanism);
    // Only the two GOST key-pair mechanisms are accepted; the kind follows from the mechanism and
    // the templates.
    Require(m == CKM_GOSTR3410_KEY_PAIR_GEN || m == CKM_GOSTR3410_512_KEY_PAIR_GEN,
            CKR_MECHANISM_INVALID);
    TSlot slot = SlotOf(s);
    TAttrs pub = ParseTemplate(publicTemplate, publicCount);
    TAttrs priv = ParseTemplate(privateTemplate, privateCount);
    const TLoginView login = LoginOf(s.Slot);
    Require(login.User(), CKR_USER_NOT_LOGGED_IN);
    const CK_KEY_TYPE type =
        m == CKM_GOSTR3410_512_KEY_PAIR_GEN ? CKK_GOSTR3410_512 : CKK_GOSTR3410;
    for (TAttrs* a : {&pub, &priv}) {
      // A template may leave out the key type, which then defaults to the mechanism's. A different
      // type is rejected, and neither template may supply CKA_VALUE.
      Require(UlongAttr(*a, CKA_KEY_TYPE, type) == type, CKR_TEMPLATE_INCONSISTENT);
      Require(!HasAttr(*a, CKA_VALUE), CKR_TEMPLATE_INCONSISTENT);
    }
    // Either class may be left out, but a class given in the wrong template is rejected.
    Require(UlongAttr(pub, CKA_CLASS, CKO_PUBLIC_KEY) == CKO_PUBLIC_KEY &&
                UlongAttr(priv, CKA_CLASS, CKO_PRIVATE_KEY) == CKO_PRIVATE_KEY,
            CKR_TEMPLATE_INCONSISTENT);
    // The kind: 512 by mechanism; else 2012-256 when either template asks for
    // the 2012-256 hash, else 2001.
    TKeyParams p;
    // The hash-parameter identifier that selects the 2012-256 kind.
    const TBytes hash256 = GOSTP11_OID_GOSTR3411_12_256_DER;
    if (type == CKK_GOSTR3410_512)
      p.Kind = TKeyKind::Gost2012_512;
    else if (BytesAttr(pub, CKA_GOSTR3411_PARAMS) == hash256 ||
             BytesAttr(priv, CKA_GOSTR3411_PARAMS) == hash256)
      p.Kind = TKeyKind::Gost2012_256;
    else
      p.Kind = TKeyKind::Gost2001;
    TBytes curvePub = BytesAttr(pub, CKA_GOSTR3410_PARAMS);
    TBytes curvePriv = BytesAttr(priv, CKA_GOSTR3410_PARAMS);
    // At least one template must name the curve.
    Require(!curvePub.empty() || !curvePriv.empty(), CKR_TEMPLATE_INCOMPLETE);
    // When both templates name a curve, the two must be equal.
    Require(curvePub.empty() || curvePriv.empty() || curvePub == curvePriv,
            CKR_TEMPLATE_INCONSISTENT);
    p.Curve = curvePub.empty() ? curvePriv : curvePub;
    // The curve must fit the chosen kind. For example, a 512 curve asked for with the 256-bit
    // mechanism is rejected here.
    Require(CurveKnown(p.Kind, p.Curve), CKR_ATTRIBUTE_VALUE_INVALID);
    // A 2012-256 key always gets hash256, and the other kinds get their default. A 2001 key may
    // override it just below.
    p.Hash = p.Kind == TKeyKind::Gost2012_256 ? hash256 : DefaultHashParams(p.Kind);
    if (p.Kind == TKeyKind::Gost2001) {
      // A 2001 key keeps the hash parameters a template names.
      TBytes given = BytesAttr(pub, CKA_GOSTR3411_PARAMS);
      if (given.empty()) given = BytesAttr(priv, CKA_GOSTR3411_PARAMS);
      if (!given.empty()) p.Hash = given;
    }

    TSecret privateValue;
    TBytes publicValue;
    gostp11::GenerateKeyPair(p, privateValue, publicValue);

    // Sets the class, type, curve, hash, local flag and mechanism outright, whatever the templates
    // said. The SetDefault lines after them fill only the attributes the template left out.
    auto common = [&](TAttrs& a, CK_OBJECT_CLASS cls) {
      a[CKA_CLASS] = ValueOf(cls);
      a[CKA_KEY_TYPE] = ValueOf(type);
      a[CKA_GOSTR3410_PARAMS] = SecretOf(p.Curve);
      a[CKA_GOSTR3411_PARAMS] = SecretOf(p.Hash);
      a[CKA_LOCAL] = True();
      a[CKA_KEY_GEN_MECHANISM] = ValueOf(m);
      SetDefault(a, CKA_TOKEN, False());
      SetDefault(a, CKA_MODIFIABLE, True());
      SetDefault(a, CKA_LABEL, {});
      SetDefault(a, CKA_ID, {});
      SetDefault(a, CKA_DERIVE, False());
    };
    common(pub, CKO_PUBLIC_KEY);
    SetDefault(pub, CKA_PRIVATE, False());
    SetDefault(pub, CKA_VERIFY, True());
    SetDefault(pub, CKA_ENCRYPT, False());
    SetDefault(pub, CKA_WRAP, False());
    pub[CKA_VALUE] = SecretOf(publicValue);
    common(priv, CKO_PRIVATE_KEY);
    SetDefault(priv, CKA_PRIVATE, True());
    SetDefault(priv, CKA_SIGN, True());
    SetDefault(priv, CKA_DECRYPT, False());
    SetDefault(priv, CKA_UNWRAP, False());
    SetDefault(priv, CKA_SENSITIVE, True());
    SetDefault(priv, CKA_EXTRACTABLE, False());
    SetDefault(priv, CKA_ALWAYS_AUTHENTICATE, False());
    // Both flags are derived from the final values, so a template that set CKA_SENSITIVE to false
    // produces CKA_ALWAYS_SENSITIVE false.
    priv[CKA_ALWAYS_SENSITIVE] = ValueOf(CK_BBOOL(BoolAttr(priv, CKA_SENSITIVE, true)));
    priv[CKA_NEVER_EXTRACTABLE] = ValueOf(CK_BBOOL(!BoolAttr(priv, CKA_EXTRACTABLE, false)));
    priv[CKA_VALUE] = privateValue;

    // Both keys or neither: the private key goes again when the public one
    // cannot be stored.
    CK_OBJECT_HANDLE hPriv = StoreObject(s, session, slot, login, std::move(priv));
    // Removing the private key on failure keeps the pair all-or-nothing.
    try {
      *publicKey = StoreObject(s, session, slot, login, std::move(pub));
    } catch (...) {
      RemoveObject(s, slot, hPriv);
      throw;
    }
    *privateKey = hPriv;
    return CKR_OK;
  });
}

CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
  // Looked up only to check the handle; the session itself is neither read nor changed.
  FindSession(session);
  Require(data != nullptr || length == 0, CKR_ARGUMENTS_BAD);
  RandomBytes(data, length);
  return CKR_OK;
}

// ---- Requests ----

CK_RV CreateCsr(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* subject,
                CK_ULONG subjectCount, CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength,
                CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes, CK_ULONG attributeCount,
                CK_CHAR_PTR* extensions, CK_ULONG extensionCount) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(csr != nullptr && csrLength != nullptr, CKR_ARGUMENTS_BAD);
    // Request attributes are not taken, and any non-null pointer or non-zero count is refused.
    Require(attributes == nullptr && attributeCount == 0, CKR_ARGUMENTS_BAD);
    auto pairs = [](CK_CHAR_PTR* items, CK_ULONG n) {
      // The items come as name/value pairs, so the count must be even. A count of 4 gives pairs
      // (0,1) and (2,3), and a count of 3 is refused.
      Require(n % 2 == 0 && (items != nullptr || n == 0), CKR_ARGUMENTS_BAD);
      std::vector<std::pair<std::string, std::string>> out;
      for (CK_ULONG i = 0; i < n; i += 2) {
        Require(items[i] != nullptr && items[i + 1] != nullptr, CKR_ARGUMENTS_BAD);
        // Each item is copied as a NUL-terminated string.
        out.emplace_back(reinterpret_cast<const char*>(items[i]),
                         reinterpret_cast<const char*>(items[i + 1]));
      }
      return out;
    };
    auto subjectPairs = pairs(subject, subjectCount);
    auto extensionPairs = pairs(extensions, extensionCount);
    TSlot slot = SlotOf(s);
    const TLoginView login = LoginOf(s.Slot);
    // A logged-in user is needed because the private key's value is read.
    Require(login.User(), CKR_USER_NOT_LOGGED_IN);
    TObjectPtr pub = ObjectOf(s, slot, login, publicKey);
    TObjectPtr priv = ObjectOf(s, slot, login, privateKey);
    // Each handle must name the expected class, so passing the handles in swapped order fails
    // here.
    Require(UlongAttr(pub->Attrs, CKA_CLASS, 0) == CKO_PUBLIC_KEY &&
                UlongAttr(priv->Attrs, CKA_CLASS, 0) == CKO_PRIVATE_KEY,
            CKR_KEY_HANDLE_INVALID);
    TKeyParams p = ParamsOf(priv->Attrs);
    const TSecret& value = priv->Attrs.at(CKA_VALUE);
    // The public key must be the private key's own.
    Require(PublicOfPrivate(p, value) == BytesAttr(pub->Attrs, CKA_VALUE), CKR_KEY_HANDLE_INVALID);
    // The caller owns the returned buffer and releases it with FreeBuffer.
    LibraryBuffer(CreateRequest(p, value, subjectPairs, extensionPairs), csr, csrLength);
    return CKR_OK;
  });
}

// std::free on a null pointer does nothing.
void FreeBuffer(CK_BYTE_PTR buffer) noexcept { std::free(buffer); }

// ---- PKCS#7 signatures ----

CK_RV Pkcs7Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength,
                CK_OBJECT_HANDLE certificate, CK_BYTE_PTR* signature, CK_ULONG_PTR signatureLength,
                CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE_PTR chain, CK_ULONG chainLength,
                CK_ULONG flags) {
  // The signer comes from the session's cache under its lock; the
  // signature is made after, so threads sharing a session sign side by side.
  std::shared_ptr<const TCmsSigner> signer;
  // The status is not used, because every failure inside throws.
  OnSession(session, [&](TSession& s) -> CK_RV {
    Require(signature != nullptr && signatureLength != nullptr, CKR_ARGUMENTS_BAD);
    Require(data != nullptr || dataLength == 0, CKR_ARGUMENTS_BAD);
    // Certificate chains are not taken; only the signer's certificate is used.
    Require(chain == nullptr && chainLength == 0, CKR_ARGUMENTS_BAD);
    // 1: detached; 3: detached and hashed on the reader with a display.
    Require(flags == 1 || flags == 3, CKR_ARGUMENTS_BAD);
    TSlot slot = SlotOf(s);
    // Flag 3 is refused with CKR_FUNCTION_NOT_SUPPORTED on a slot whose reader has no display.
    Require(flags != 3 || DisplayReader(slot), CKR_FUNCTION_NOT_SUPPORTED);
    const TLoginView login = LoginOf(s.Slot);
    Require(login.User(), CKR_USER_NOT_LOGGED_IN);
    TObjectPtr cert = ObjectOf(s, slot, login, certificate);
    // The handle must be a certificate with a non-empty value, or it is reported as an invalid
    // object.
    Require(UlongAttr(cert->Attrs, CKA_CLASS, 0) == CKO_CERTIFICATE &&
                !BytesAttr(cert->Attrs, CKA_VALUE).empty(),
            CKR_OBJECT_HANDLE_INVALID);
    TObjectPtr priv = ObjectOf(s, slot, login, privateKey);
    Require(UlongAttr(priv->Attrs, CKA_CLASS, 0) == CKO_PRIVATE_KEY, CKR_KEY_HANDLE_INVALID);
    // A missing CKA_SIGN counts as allowed; only an explicit false refuses.
    Require(BoolAttr(priv->Attrs, CKA_SIGN, true), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // The pair is checked once per certificate and key object.
    TCachedSigner& cached = s.Cache.Signers[{certificate, privateKey}];
    // operator[] creates an empty entry when none exists, and its null Signer forces a build. The
    // object pointers are compared too, so an object that was replaced under the same handle
    // invalidates the entry.
    if (cached.Certificate != cert || cached.Key != priv || !cached.Signer) {
      // The entry is erased before the build, so if MakeCmsSigner throws, no empty entry is left
      // in the cache.
      s.Cache.Signers.erase({certificate, privateKey});
      std::shared_ptr<const TCmsSigner> made = MakeCmsSigner(
          ParamsOf(priv->Attrs), priv->Attrs.at(CKA_VALUE), BytesAttr(cert->Attrs, CKA_VALUE));
      s.Cache.Signers[{certificate, privateKey}] = {cert, priv, made};
      signer = std::move(made);
      gSessionCachesAtExit.Arm();
    } else {
      signer = cached.Signer;
    }
    return CKR_OK;
  });
  // Signs outside the session. The shared pointer keeps the signer alive even if the cache entry
  // is replaced meanwhile, and the caller releases the result with FreeBuffer.
  LibraryBuffer(SignCms(*signer, data, dataLength), signature, signatureLength);
  return CKR_OK;
}

// Needs no C_Initialize: it reads neither slots nor sessions, only the
// trusted certificates of the folder.
CK_RV Pkcs7Verify(CK_BYTE_PTR signature, CK_ULONG signatureLength, CK_BYTE_PTR data,
                  CK_ULONG dataLength) {
  // An empty signature is refused, while empty data is allowed.
  Require(signature != nullptr && signatureLength != 0, CKR_ARGUMENTS_BAD);
  Require(data != nullptr || dataLength == 0, CKR_ARGUMENTS_BAD);
  return VerifyCms(signature, signatureLength, data, dataLength, *TrustedStore());
}

}  // namespace gostp11

// The thread's last error, as the Windows functions keep it, with the
// loader's own message for the loader codes. The value itself is kept by
// kernel32.so, one copy for the whole process.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "platform/kernel32.h"
#include "platform/platform.h"
#include "platform_internal.h"

namespace plat {

// The "::" selects kernel32.so's exported C function, not this plat function, which would
// otherwise call itself. The value is thread-local there, so each thread sees only the codes it
// set.
uint32_t GetLastError() { return ::GetLastError(); }
// A code set from outside the loader has the system's standard text.
void SetLastError(uint32_t code) { ::SetLastError(code); }

namespace detail {
// kernel32.so stores both the code and the message. The message is copied into a 1024-byte
// thread-local buffer, so longer texts are cut to 1023 bytes, and a null message leaves it empty.
// A later plain SetLastError clears the message again.
void SetLoaderError(uint32_t code, const char* message) { ::CxSetLoaderError(code, message); }
}  // namespace detail

namespace {

// One entry of the message table: a code and a pointer to a static string literal. The literal
// lives for the whole program, so SystemErrorMessage can return it by copying into a u16string.
struct TSystemText {
  uint32_t code;
  const char16_t* text;
};

// The system's English texts, sorted by code.
constexpr TSystemText kSystemTexts[] = {
    {0, u"The operation completed successfully."},                                 // ERROR_SUCCESS
    {1, u"Incorrect function."},                                                   // ERROR_INVALID_FUNCTION
    {2, u"The system cannot find the file specified."},                            // ERROR_FILE_NOT_FOUND
    {3, u"The system cannot find the path specified."},                            // ERROR_PATH_NOT_FOUND
    {5, u"Access is denied."},                                                     // ERROR_ACCESS_DENIED
    {6, u"The handle is invalid."},                                                // ERROR_INVALID_HANDLE
    {8, u"Not enough memory resources are available to process this command."},   // ERROR_NOT_ENOUGH_MEMORY
    {13, u"The data is invalid."},                                                 // ERROR_INVALID_DATA
    {14, u"Not enough memory resources are available to complete this operation."},  // ERROR_OUTOFMEMORY
    {50, u"The request is not supported."},                                        // ERROR_NOT_SUPPORTED
    {80, u"The file exists."},                                                     // ERROR_FILE_EXISTS
    {87, u"The parameter is incorrect."},                                          // ERROR_INVALID_PARAMETER
    {120, u"This function is not supported on this system."},                      // ERROR_CALL_NOT_IMPLEMENTED
    {122, u"The data area passed to a system call is too small."},                 // ERROR_INSUFFICIENT_BUFFER
    {123, u"The filename, directory name, or volume label syntax is incorrect."},  // ERROR_INVALID_NAME
    {126, u"The specified module could not be found."},                            // ERROR_MOD_NOT_FOUND
    {127, u"The specified procedure could not be found."},                         // ERROR_PROC_NOT_FOUND
    {183, u"Cannot create a file when that file already exists."},                 // ERROR_ALREADY_EXISTS
    {234, u"More data is available."},                                             // ERROR_MORE_DATA
    {259, u"No more data is available."},                                          // ERROR_NO_MORE_ITEMS
    {1004, u"Invalid flags."},                                                     // ERROR_INVALID_FLAGS
    {1168, u"Element not found."},                                                 // ERROR_NOT_FOUND
    {1223, u"The operation was canceled by the user."},                            // ERROR_CANCELLED
    {1359, u"An internal error occurred."},                                        // ERROR_INTERNAL_ERROR
    // The cryptographic service providers' codes.
    {0x80090001, u"Bad UID."},                                                     // NTE_BAD_UID
    {0x80090002, u"Bad Hash."},                                                    // NTE_BAD_HASH
    {0x80090003, u"Bad Key."},                                                     // NTE_BAD_KEY
    {0x80090004, u"Bad Length."},                                                  // NTE_BAD_LEN
    {0x80090005, u"Bad Data."},                                                    // NTE_BAD_DATA
    {0x80090006, u"Invalid Signature."},                                           // NTE_BAD_SIGNATURE
    {0x80090007, u"Bad Version of provider."},                                     // NTE_BAD_VER
    {0x80090008, u"Invalid algorithm specified."},                                 // NTE_BAD_ALGID
    {0x80090009, u"Invalid flags specified."},                                     // NTE_BAD_FLAGS
    {0x8009000A, u"Invalid type specified."},                                      // NTE_BAD_TYPE
    {0x8009000B, u"Key not valid for use in specified state."},                    // NTE_BAD_KEY_STATE
    {0x8009000C, u"Hash not valid for use in specified state."},                   // NTE_BAD_HASH_STATE
    {0x8009000D, u"Key does not exist."},                                          // NTE_NO_KEY
    {0x8009000E, u"Insufficient memory available for the operation."},             // NTE_NO_MEMORY
    {0x8009000F, u"Object already exists."},                                       // NTE_EXISTS
    {0x80090010, u"Access denied."},                                               // NTE_PERM
    {0x80090011, u"Object was not found."},                                        // NTE_NOT_FOUND
    {0x80090012, u"Data already encrypted."},                                      // NTE_DOUBLE_ENCRYPT
    {0x80090013, u"Invalid provider specified."},                                  // NTE_BAD_PROVIDER
    {0x80090014, u"Invalid provider type specified."},                             // NTE_BAD_PROV_TYPE
    {0x80090015, u"Provider's public key is invalid."},                            // NTE_BAD_PUBLIC_KEY
    {0x80090016, u"Keyset does not exist"},                                        // NTE_BAD_KEYSET
    {0x80090017, u"Provider type not defined."},                                   // NTE_PROV_TYPE_NOT_DEF
    {0x80090018, u"Provider type as registered is invalid."},                      // NTE_PROV_TYPE_ENTRY_BAD
    {0x80090019, u"The keyset is not defined."},                                   // NTE_KEYSET_NOT_DEF
    {0x8009001A, u"Keyset as registered is invalid."},                             // NTE_KEYSET_ENTRY_BAD
    {0x8009001B, u"Provider type does not match registered value."},               // NTE_PROV_TYPE_NO_MATCH
    {0x8009001C, u"The digital signature file is corrupt."},                       // NTE_SIGNATURE_FILE_BAD
    {0x8009001D, u"Provider DLL failed to initialize correctly."},                 // NTE_PROVIDER_DLL_FAIL
    {0x8009001E, u"Provider DLL could not be found."},                             // NTE_PROV_DLL_NOT_FOUND
    {0x8009001F, u"The Keyset parameter is invalid."},                             // NTE_BAD_KEYSET_PARAM
    {0x80090020, u"An internal error occurred."},                                  // NTE_FAIL
    {0x80090021, u"A base error occurred."},                                       // NTE_SYS_ERR
    {0x80090022, u"Provider could not perform the action since the context was acquired as silent."},  // NTE_SILENT_CONTEXT
    {0x80090026, u"The supplied handle is invalid."},                              // NTE_INVALID_HANDLE
    {0x80090027, u"The parameter is incorrect."},                                  // NTE_INVALID_PARAMETER
    {0x80090028, u"The buffer supplied to a function was too small."},             // NTE_BUFFER_TOO_SMALL
    {0x80090029, u"The requested operation is not supported."},                    // NTE_NOT_SUPPORTED
    {0x8009002A, u"No more data is available."},                                   // NTE_NO_MORE_ITEMS
    // Cryptographic messages, certificates and their stores.
    {0x80091001, u"An error occurred while performing an operation on a cryptographic message."},  // CRYPT_E_MSG_ERROR
    {0x80091002, u"Unknown cryptographic algorithm."},                             // CRYPT_E_UNKNOWN_ALGO
    {0x80091003, u"The object identifier is poorly formatted."},                   // CRYPT_E_OID_FORMAT
    {0x80091004, u"Invalid cryptographic message type."},                          // CRYPT_E_INVALID_MSG_TYPE
    {0x80091005, u"Unexpected cryptographic message encoding."},                   // CRYPT_E_UNEXPECTED_ENCODING
    {0x80091006, u"The cryptographic message does not contain an expected authenticated attribute."},  // CRYPT_E_AUTH_ATTR_MISSING
    {0x80091007, u"The hash value is not correct."},                               // CRYPT_E_HASH_VALUE
    {0x80091008, u"The index value is not valid."},                                // CRYPT_E_INVALID_INDEX
    {0x80091009, u"The content of the cryptographic message has already been decrypted."},  // CRYPT_E_ALREADY_DECRYPTED
    {0x8009100A, u"The content of the cryptographic message has not been decrypted yet."},  // CRYPT_E_NOT_DECRYPTED
    {0x8009100B, u"The enveloped-data message does not contain the specified recipient."},  // CRYPT_E_RECIPIENT_NOT_FOUND
    {0x8009100C, u"Invalid control type."},                                        // CRYPT_E_CONTROL_TYPE
    {0x8009100D, u"Invalid issuer and/or serial number."},                         // CRYPT_E_ISSUER_SERIALNUMBER
    {0x8009100E, u"Cannot find the original signer."},                             // CRYPT_E_SIGNER_NOT_FOUND
    {0x8009100F, u"The cryptographic message does not contain all of the requested attributes."},  // CRYPT_E_ATTRIBUTES_MISSING
    {0x80091010, u"The streamed cryptographic message is not ready to return data."},  // CRYPT_E_STREAM_MSG_NOT_READY
    {0x80091011, u"The streamed cryptographic message requires more data to complete the decode operation."},  // CRYPT_E_STREAM_INSUFFICIENT_DATA
    {0x80092001, u"The length specified for the output data was insufficient."},   // CRYPT_E_BAD_LEN
    {0x80092002, u"An error occurred during encode or decode operation."},         // CRYPT_E_BAD_ENCODE
    {0x80092003, u"An error occurred while reading or writing to a file."},        // CRYPT_E_FILE_ERROR
    {0x80092004, u"Cannot find object or property."},                              // CRYPT_E_NOT_FOUND
    {0x80092005, u"The object or property already exists."},                       // CRYPT_E_EXISTS
    {0x80092006, u"No provider was specified for the store or object."},           // CRYPT_E_NO_PROVIDER
    {0x80092007, u"The specified certificate is self signed."},                    // CRYPT_E_SELF_SIGNED
    {0x80092008, u"The previous certificate or certificate revocation list (CRL) context was deleted."},  // CRYPT_E_DELETED_PREV
    {0x80092009, u"Cannot find the requested object."},                            // CRYPT_E_NO_MATCH
    {0x8009200A, u"The certificate does not have a property that references a private key."},  // CRYPT_E_UNEXPECTED_MSG_TYPE
    {0x8009200B, u"Cannot find the certificate and private key for decryption."},  // CRYPT_E_NO_KEY_PROPERTY
    {0x8009200C, u"Cannot find the certificate and private key to use for decryption."},  // CRYPT_E_NO_DECRYPT_CERT
    {0x8009200D, u"Not a cryptographic message or the cryptographic message is not formatted correctly."},  // CRYPT_E_BAD_MSG
    {0x8009200E, u"The signed cryptographic message does not have a signer for the specified signer index."},  // CRYPT_E_NO_SIGNER
    {0x8009200F, u"Final closure is pending until additional frees or closes."},   // CRYPT_E_PENDING_CLOSE
    {0x80092010, u"The certificate is revoked."},                                  // CRYPT_E_REVOKED
    {0x80092011, u"No Dll or exported function was found to verify revocation."},  // CRYPT_E_NO_REVOCATION_DLL
    {0x80092012, u"The revocation function was unable to check revocation for the certificate."},  // CRYPT_E_NO_REVOCATION_CHECK
    {0x80092013, u"The revocation function was unable to check revocation because the revocation server was offline."},  // CRYPT_E_REVOCATION_OFFLINE
    {0x80092014, u"The certificate is not in the revocation server's database."},  // CRYPT_E_NOT_IN_REVOCATION_DATABASE
    {0x80092020, u"The string contains a non-numeric character."},                 // CRYPT_E_INVALID_NUMERIC_STRING
    {0x80092021, u"The string contains a non-printable character."},               // CRYPT_E_INVALID_PRINTABLE_STRING
    {0x80092022, u"The string contains a character not in the 7 bit ASCII character set."},  // CRYPT_E_INVALID_IA5_STRING
    {0x80092023, u"The string contains an invalid X500 name attribute key, oid, value or delimiter."},  // CRYPT_E_INVALID_X500_STRING
};

// std::lower_bound in SystemErrorMessage finds entries only in a table sorted in ascending order,
// so an entry added out of order fails the build here. Codes compare as uint32_t, so the
// 0x8009xxxx provider and message codes sort after every small system code such as 1359. Calling
// std::is_sorted in a constant expression needs C++20.
static_assert(std::is_sorted(std::begin(kSystemTexts), std::end(kSystemTexts),
                             [](const TSystemText& a, const TSystemText& b) { return a.code < b.code; }),
              "the system texts are looked up by binary search");

}  // namespace

// The function takes a code rather than reading the thread's last error, and it changes no state.
// Example: after a failed LoadLibrary sets 126 with dlerror's text, SystemErrorMessage(126)
// returns that text. After SetLastError(126) the stored message is empty, so the result is the
// table's "The specified module could not be found.".
std::u16string SystemErrorMessage(uint32_t code) {
  // Only these two codes look at the loader's message, because only the loader paths store one
  // through SetLoaderError. Every other code goes straight to the table.
  if (code == ERROR_MOD_NOT_FOUND || code == ERROR_PROC_NOT_FOUND) {
    const char* loader = ::CxGetLoaderMessage();
    // An empty loader message falls through to the table, so the caller always gets a non-empty
    // text.
    if (loader && loader[0]) return Utf8ToUtf16(loader);
  }
  // The search finds the first entry whose code is not less than the one asked for. The lambda
  // compares an entry with a bare code, so no TSystemText has to be built for the search.
  const auto it = std::lower_bound(std::begin(kSystemTexts), std::end(kSystemTexts), code,
                                   [](const TSystemText& t, uint32_t c) { return t.code < c; });
  // The equality check is needed because lower_bound also returns an entry for a missing code. For
  // example, 4 lands on the entry for 5 and must not be reported as "Access is denied.".
  if (it != std::end(kSystemTexts) && it->code == code) return it->text;
  // Codes not in the table are printed in decimal. For example, 0x80090023 gives "Unknown error
  // 2148073507.".
  return u"Unknown error " + Utf8ToUtf16(std::to_string(code)) + u".";
}

}  // namespace plat

/* CryptoAPI as advapi32.so / crypt32.so serve it: the declarations the
 * stand-in, the CryptoAPI engine and the certificate information reader
 * share. Usable from C (C11) and C++.
 *
 * Layout: the native 64-bit one. DWORD is 32 bits, BOOL a 32-bit integer
 * (0 False), handles are pointer-sized (HCRYPTPROV, HCRYPTKEY, HCRYPTHASH
 * are uintptr_t, stores and messages opaque pointers), UTF-16 text is
 * char16_t, 8-bit text Windows-1251. A record's size field (cbSize) holds
 * our sizeof of that record.
 *
 * Results: a function answers TRUE (non-zero) for success; after a failure
 * the thread's last error (kernel32's GetLastError) holds the code, an
 * NTE_/CRYPT_E_ value or a Windows error code (CAPI_ERROR_MORE_DATA: the buffer
 * was too small and its size argument now holds the length needed).
 * Entry points that are not implemented answer FALSE (or nil) with
 * ERROR_CALL_NOT_IMPLEMENTED. */
#ifndef CAPI_API_H
#define CAPI_API_H

#include <stdint.h>

#include "cx_callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every PFN_ type and prototype below is declared with CAPI_CALL, so callers and implementations
   share the calling convention cx_callconv.h gives CX_STDCALL. */
#define CAPI_CALL CX_STDCALL

/* ---- Basic types ---- */
typedef uint32_t DWORD;
/* BOOL is a plain 32-bit integer, so any non-zero value means success. Test a result against 0
   rather than comparing it with TRUE. */
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint32_t ALG_ID;
typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef uintptr_t HCRYPTHASH;
typedef uintptr_t HCRYPTPROV_LEGACY;
typedef uintptr_t HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
/* Stores, messages and chain engines are untyped pointers the caller never looks into.
   HCCE_CURRENT_USER and HCCE_LOCAL_MACHINE below are the values 0 and 1 cast to HCERTCHAINENGINE. */
typedef void* HCERTSTORE;
typedef void* HCRYPTMSG;
typedef void* HCERTCHAINENGINE;

#ifndef TRUE
/* Both values are guarded, so an earlier definition from another header is kept; code here relies
   only on FALSE being 0. */
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- Provider types ---- */
#define PROV_RSA_FULL 1
#define PROV_RSA_SIG 2
#define PROV_DSS 3
#define PROV_RSA_SCHANNEL 12
#define PROV_DSS_DH 13
#define PROV_RSA_AES 24
#define PROV_TUMAR 25
#define PROV_GOST_94_DH 71
#define PROV_CRYPTOSOFT_GOST 72
#define PROV_GOST_2001_DH 75
#define PROV_GOST_2012_256 80
#define PROV_GOST_2012_512 81
#define PROV_AVEST 420
#define PROV_AVEST_BASE 421
#define PROV_AVEST_BEL 422
#define PROV_AVEST_BEL_PRO 423

/* Provider names the stand-in knows without providers.conf. */
#define MS_DEF_PROV_W u"Microsoft Base Cryptographic Provider v1.0"
/* The names are UTF-16 literals, so they compare directly with char16_t parameters such as
   szProvider of CryptAcquireContextW without conversion. */
#define MS_ENHANCED_PROV_W u"Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_W u"Microsoft Strong Cryptographic Provider"
#define CP_DEF_PROV_W u"Crypto-Pro Cryptographic Service Provider"
#define CP_GR3410_2001_PROV_W u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"
#define CP_GR3410_2012_PROV_W u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
#define CP_GR3410_2012_STRONG_PROV_W \
  u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"

/* ---- CryptAcquireContext flags ---- */
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u
#define CRYPT_DEFAULT_CONTAINER_OPTIONAL 0x00000080u

/* ---- Key specs and key flags ---- */
#define AT_KEYEXCHANGE 1
/* Key specs are small enumerated values, not bits. The CRYPT_ key flags that follow are bits for
   dwFlags of CryptGenKey and CryptImportKey. CRYPT_PREGEN further down reuses 0x40, the value
   CRYPT_SILENT has for CryptAcquireContextW, so a bit's meaning depends on the function it is
   passed to. */
#define AT_SIGNATURE 2
#define CRYPT_EXPORTABLE 0x00000001u
#define CRYPT_USER_PROTECTED 0x00000002u
#define CRYPT_CREATE_SALT 0x00000004u
#define CRYPT_UPDATE_KEY 0x00000008u
#define CRYPT_USER_KEYSET 0x00001000u
#define CRYPT_ARCHIVABLE 0x00004000u
#define PKCS12_NO_PERSIST_KEY 0x00008000u

/* ---- Key blobs ---- */
#define SIMPLEBLOB 0x1
/* Values for dwBlobType of CryptExportKey and the blob kinds CryptImportKey reads. */
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define PLAINTEXTKEYBLOB 0x8
#define SYMMETRICWRAPKEYBLOB 0xB

/* ---- Algorithm identifiers ---- */
#define CALG_MD2 0x00008001u
/* CALG_SHA and CALG_SHA1 are one value, so code that switches on ALG_ID can list only one of them
   in a case label. */
#define CALG_MD4 0x00008002u
#define CALG_MD5 0x00008003u
#define CALG_SHA1 0x00008004u
#define CALG_SHA 0x00008004u
#define CALG_MAC 0x00008005u
#define CALG_SSL3_SHAMD5 0x00008008u
#define CALG_HMAC 0x00008009u
#define CALG_SHA_256 0x0000800Cu
#define CALG_SHA_384 0x0000800Du
#define CALG_SHA_512 0x0000800Eu
#define CALG_RSA_SIGN 0x00002400u
#define CALG_RSA_KEYX 0x0000A400u
#define CALG_DSS_SIGN 0x00002200u
#define CALG_DES 0x00006601u
#define CALG_RC2 0x00006602u
#define CALG_3DES 0x00006603u
#define CALG_3DES_112 0x00006609u
#define CALG_AES_128 0x0000660Eu
#define CALG_AES_192 0x0000660Fu
#define CALG_AES_256 0x00006610u
#define CALG_RC4 0x00006801u
/* GOST family (CryptoPro numbering). */
#define CALG_GR3411 0x0000801Eu /* GOST R 34.11-94 */
/* CALG_G28147_MAC and CALG_G28147_IMIT share one value and name the same algorithm. CALG_G28147 is
   the algorithm AgreeKey gives the key agreed through VKO. */
#define CALG_G28147_MAC 0x0000801Fu
#define CALG_G28147_IMIT 0x0000801Fu
#define CALG_GR3411_2012_256 0x00008021u
#define CALG_GR3411_2012_512 0x00008022u
#define CALG_GR3411_HMAC 0x00008027u
#define CALG_G28147 0x0000661Eu
#define CALG_GR3410 0x00002E1Eu          /* GOST R 34.10-94 signature */
#define CALG_GR3410EL 0x00002E23u        /* GOST R 34.10-2001 signature */
#define CALG_GR3410_12_256 0x00002E49u   /* GOST R 34.10-2012 256-bit signature */
#define CALG_GR3410_12_512 0x00002E3Du   /* GOST R 34.10-2012 512-bit signature */
/* The _SF and _EPHEM pairs separate a stored key agreement key from an ephemeral one for each GOST
   family; the 2012 pairs follow the 2001 pair. */
#define CALG_DH_EL_SF 0x0000AA24u        /* GOST R 34.10-2001 key exchange */
#define CALG_DH_EL_EPHEM 0x0000AA25u     /* ephemeral key agreement key */
#define CALG_PRO_EXPORT 0x0000661Fu      /* an agreed key used for key transport */
#define CALG_DH_EL_EPHEM 0x0000AA25u
#define CALG_DH_GR3410_12_256_SF 0x0000AA46u
#define CALG_DH_GR3410_12_256_EPHEM 0x0000AA47u
#define CALG_DH_GR3410_12_512_SF 0x0000AA42u
#define CALG_DH_GR3410_12_512_EPHEM 0x0000AA43u

/* ---- CryptGetProvParam / CryptSetProvParam ---- */
#define PP_ENUMALGS 1
/* Parameter numbers for dwParam of CryptGetProvParam and CryptSetProvParam. The enumerating ones
   (PP_ENUMALGS, PP_ENUMALGS_EX, PP_ENUMCONTAINERS) are driven with the CRYPT_FIRST and CRYPT_NEXT
   flags below: one item per call until the list ends. */
#define PP_ENUMCONTAINERS 2
#define PP_IMPTYPE 3
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_CHANGE_PASSWORD 7
#define PP_KEYSET_SEC_DESCR 8
#define PP_CERTCHAIN 9
#define PP_KEY_TYPE_SUBTYPE 10
#define PP_PROVTYPE 16
#define PP_KEYSTORAGE 17
#define PP_SYM_KEYSIZE 19
#define PP_SESSION_KEYSIZE 20
#define PP_UI_PROMPT 21
#define PP_ENUMALGS_EX 22
#define PP_KEYSET_TYPE 27
#define PP_ADMIN_PIN 31
#define PP_KEYEXCHANGE_PIN 32
#define PP_SIGNATURE_PIN 33
#define PP_UNIQUE_CONTAINER 36
#define PP_KEYSPEC 39
#define PP_USER_CERTSTORE 42
#define PP_SMARTCARD_READER 43
#define PP_ROOT_CERTSTORE 46
/* The fully qualified container name "\\.\<reader>\<container>". */
#define PP_FQCN 111
/* Enumeration flags of CryptGetProvParam. */
#define CRYPT_FIRST 1
/* CRYPT_FIRST and CRYPT_NEXT are enumeration steps. CRYPT_SGC_ENUM, CRYPT_UNIQUE and CRYPT_FQCN
   are bits that can be OR'ed with them, for example CRYPT_NEXT | CRYPT_FQCN = 0x12. */
#define CRYPT_NEXT 2
#define CRYPT_SGC_ENUM 4
#define CRYPT_UNIQUE 8
#define CRYPT_FQCN 0x10

/* PP_ENUMALGS / PP_ENUMALGS_EX records. */
typedef struct _PROV_ENUMALGS {
  /* A fixed-size record, so the caller's buffer for one PP_ENUMALGS item is sizeof(PROV_ENUMALGS).
     szName is 8-bit text in a 20-byte array, and dwNameLen says how much of it is used. */
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  char szName[20];
} PROV_ENUMALGS;

typedef struct _PROV_ENUMALGS_EX {
  /* Like PROV_ENUMALGS, but with default, minimum and maximum key lengths and a second, 40-byte
     name. Only the two name arrays limit the text; a longer name cannot fit in either. */
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  char szName[20];
  DWORD dwLongNameLen;
  char szLongName[40];
} PROV_ENUMALGS_EX;

/* ---- CryptGetHashParam / CryptSetHashParam ---- */
#define HP_ALGID 0x0001
/* Parameter numbers for CryptGetHashParam and CryptSetHashParam. */
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004
#define HP_HMAC_INFO 0x0005

/* ---- CryptGetKeyParam / CryptSetKeyParam ---- */
#define KP_IV 1
/* Parameter numbers for CryptGetKeyParam and CryptSetKeyParam. */
#define KP_SALT 2
#define KP_PADDING 3
#define KP_MODE 4
#define KP_MODE_BITS 5
#define KP_PERMISSIONS 6
#define KP_ALGID 7
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9
#define KP_SALT_EX 10
#define KP_P 11
#define KP_G 12
#define KP_Q 13
/* KP_X also completes a key made with CRYPT_PREGEN, the case TAgreement.Pending marks. */
#define KP_X 14
#define KP_Y 15
#define KP_EFFECTIVE_KEYLEN 19
#define KP_CERTIFICATE 26
/* Key agreement keys of the GOST providers: the UKM (8 bytes) and the
   parameter set (zero-terminated OID text). */
#define KP_AGREEMENT_UKM 103
/* KP_AGREEMENT_UKM carries the 8 bytes AgreeKey insists on. KP_AGREEMENT_PARAMSET carries the text
   form of an OID such as "1.2.643.2.2.35.1", with its terminator. */
#define KP_AGREEMENT_PARAMSET 106
/* CryptGenKey: the key pair is made later (CryptSetKeyParam KP_X). */
#define CRYPT_PREGEN 0x00000040u
/* CryptSetProvParam: the next private key import finishes a key transfer
   (a 20-byte block). */
#define PP_KEY_TRANSFER_FINISH 107
/* KP_PERMISSIONS bits. */
#define CRYPT_ENCRYPT 0x0001u
/* KP_PERMISSIONS bits, OR'ed into one DWORD; for example encrypt, decrypt and export together make
   0x0007. */
#define CRYPT_DECRYPT 0x0002u
#define CRYPT_EXPORT 0x0004u
#define CRYPT_READ 0x0008u
#define CRYPT_WRITE 0x0010u
#define CRYPT_MAC 0x0020u

/* ---- Encodings ---- */
#define X509_ASN_ENCODING 0x00000001u
/* The two encodings occupy separate halves of the DWORD and are usually passed together:
   X509_ASN_ENCODING | PKCS_7_ASN_ENCODING = 0x00010001. */
#define PKCS_7_ASN_ENCODING 0x00010000u

/* Structure types of CryptEncodeObject / CryptDecodeObject: small numbers
 * in the place of an OID text. */
#define CAPI_STRUCT_TYPE(n) ((const char*)(uintptr_t)(n))
/* These constants are small integers cast to const char*, passed where an OID string could
   otherwise go. The number is the pointer value itself and must never be dereferenced. For
   example, X509_NAME is the pointer value 7. */
#define X509_CERT CAPI_STRUCT_TYPE(1)
#define X509_CERT_TO_BE_SIGNED CAPI_STRUCT_TYPE(2)
#define X509_CERT_CRL_TO_BE_SIGNED CAPI_STRUCT_TYPE(3)
#define X509_CERT_REQUEST_TO_BE_SIGNED CAPI_STRUCT_TYPE(4)
#define X509_EXTENSIONS CAPI_STRUCT_TYPE(5)
#define X509_NAME_VALUE CAPI_STRUCT_TYPE(6)
/* X509_ANY_STRING is only another name for X509_NAME_VALUE, number 6, and decodes to the same
   record. */
#define X509_ANY_STRING X509_NAME_VALUE
#define X509_NAME CAPI_STRUCT_TYPE(7)
#define X509_PUBLIC_KEY_INFO CAPI_STRUCT_TYPE(8)
#define X509_AUTHORITY_KEY_ID CAPI_STRUCT_TYPE(9)
#define X509_KEY_ATTRIBUTES CAPI_STRUCT_TYPE(10)
#define X509_KEY_USAGE_RESTRICTION CAPI_STRUCT_TYPE(11)
#define X509_ALTERNATE_NAME CAPI_STRUCT_TYPE(12)
#define X509_BASIC_CONSTRAINTS CAPI_STRUCT_TYPE(13)
#define X509_KEY_USAGE CAPI_STRUCT_TYPE(14)
#define X509_BASIC_CONSTRAINTS2 CAPI_STRUCT_TYPE(15)
#define X509_CERT_POLICIES CAPI_STRUCT_TYPE(16)
#define PKCS_UTC_TIME CAPI_STRUCT_TYPE(17)
#define X509_UNICODE_NAME CAPI_STRUCT_TYPE(20)
#define PKCS_ATTRIBUTE CAPI_STRUCT_TYPE(22)
#define PKCS_CONTENT_INFO_SEQUENCE_OF_ANY CAPI_STRUCT_TYPE(23)
#define X509_UNICODE_NAME_VALUE CAPI_STRUCT_TYPE(24)
#define X509_UNICODE_ANY_STRING X509_UNICODE_NAME_VALUE
#define X509_OCTET_STRING CAPI_STRUCT_TYPE(25)
#define X509_BITS CAPI_STRUCT_TYPE(26)
#define X509_INTEGER CAPI_STRUCT_TYPE(27)
#define X509_MULTI_BYTE_INTEGER CAPI_STRUCT_TYPE(28)
#define X509_ENUMERATED CAPI_STRUCT_TYPE(29)
#define X509_CHOICE_OF_TIME CAPI_STRUCT_TYPE(30)
#define X509_AUTHORITY_KEY_ID2 CAPI_STRUCT_TYPE(31)
#define PKCS_CONTENT_INFO CAPI_STRUCT_TYPE(33)
#define X509_SEQUENCE_OF_ANY CAPI_STRUCT_TYPE(34)
#define X509_CRL_DIST_POINTS CAPI_STRUCT_TYPE(35)
#define X509_ENHANCED_KEY_USAGE CAPI_STRUCT_TYPE(36)
#define X509_PKIX_POLICY_QUALIFIER_USERNOTICE CAPI_STRUCT_TYPE(46)
#define CMC_DATA CAPI_STRUCT_TYPE(59)
/* A name OpenSSL gives a type too: stand-in files that include OpenSSL
 * undefine it and use CAPI_STRUCT_TYPE(500). */
#define PKCS7_SIGNER_INFO CAPI_STRUCT_TYPE(500)

/* Name value types (CERT_NAME_VALUE.dwValueType, CERT_RDN_ATTR). */
#define CERT_RDN_ANY_TYPE 0
/* dwValueType values. Two pairs share a number: T61 and TELETEX are both 5, BMP and UNICODE are
   both 12, so a switch can list only one name of each pair. */
#define CERT_RDN_ENCODED_BLOB 1
#define CERT_RDN_OCTET_STRING 2
#define CERT_RDN_NUMERIC_STRING 3
#define CERT_RDN_PRINTABLE_STRING 4
#define CERT_RDN_TELETEX_STRING 5
#define CERT_RDN_T61_STRING 5
#define CERT_RDN_VIDEOTEX_STRING 6
#define CERT_RDN_IA5_STRING 7
#define CERT_RDN_GRAPHIC_STRING 8
#define CERT_RDN_VISIBLE_STRING 9
#define CERT_RDN_GENERAL_STRING 10
#define CERT_RDN_UNIVERSAL_STRING 11
#define CERT_RDN_BMP_STRING 12
#define CERT_RDN_UNICODE_STRING 12
#define CERT_RDN_UTF8_STRING 13

/* ---- Records ---- */
typedef struct _FILETIME {
  /* A 64-bit count split into two 32-bit halves; the whole value is ((uint64_t)dwHighDateTime <<
     32) | dwLowDateTime. FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC. */
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

typedef struct _CRYPTOAPI_BLOB {
  /* One length-and-pointer layout under many names, so code that copies or frees one kind of blob
     serves them all. cbData counts bytes. */
  DWORD cbData;
  BYTE* pbData;
} CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB, CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB,
    CRYPT_OBJID_BLOB, *PCRYPT_OBJID_BLOB, CERT_NAME_BLOB, *PCERT_NAME_BLOB, CRYPT_HASH_BLOB,
    *PCRYPT_HASH_BLOB, CRYPT_DER_BLOB, *PCRYPT_DER_BLOB, CRYPT_ATTR_BLOB, *PCRYPT_ATTR_BLOB,
    CERT_RDN_VALUE_BLOB, *PCERT_RDN_VALUE_BLOB;

typedef struct _CRYPT_BIT_BLOB {
  /* cUnusedBits counts the unused low-order bits of the last byte, as in a DER BIT STRING. A 7-bit
     value held in one byte has cbData 1 and cUnusedBits 1. */
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  /* pszObjId is dotted OID text. Parameters holds the DER-encoded algorithm parameters and may be
     an empty blob. */
  char* pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

/* The algorithm OID with its parameters, and the key itself as a bit string. */
typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
  /* fCritical is a BOOL, and Value holds the extension's DER-encoded content, still undecoded. */
  char* pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION, *PCERT_EXTENSION;

/* A counted array of extensions. */
typedef struct _CERT_EXTENSIONS {
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_EXTENSIONS, *PCERT_EXTENSIONS;

typedef struct _CRYPT_ATTRIBUTE {
  char* pszObjId;
  DWORD cValue;
  PCRYPT_ATTR_BLOB rgValue;
} CRYPT_ATTRIBUTE, *PCRYPT_ATTRIBUTE;

/* cAttr attributes, each holding cValue encoded values. */
typedef struct _CRYPT_ATTRIBUTES {
  DWORD cAttr;
  PCRYPT_ATTRIBUTE rgAttr;
} CRYPT_ATTRIBUTES, *PCRYPT_ATTRIBUTES;

typedef struct _CERT_INFO {
  /* The decoded fields of a certificate's to-be-signed part. Issuer and Subject stay encoded as
     name blobs; X509_NAME decodes them into CERT_NAME_INFO. The extensions are a counted array, as
     in CERT_EXTENSIONS. */
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef struct _CERT_CONTEXT {
  /* The encoded certificate bytes and their decoded CERT_INFO, held side by side, plus the store
     the context belongs to. */
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
/* The const form is the one every entry point takes and returns. Duplicate it with
   CertDuplicateCertificateContext, and release it with CertFreeCertificateContext. */
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CRL_ENTRY {
  /* One revoked certificate: its serial number, the revocation time and its own extensions. */
  CRYPT_INTEGER_BLOB SerialNumber;
  FILETIME RevocationDate;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CRL_ENTRY, *PCRL_ENTRY;

typedef struct _CRL_INFO {
  /* A CRL's decoded fields. rgCRLEntry holds cCRLEntry entries, which CertFindCertificateInCRL and
     CertVerifyCRLRevocation search by serial number. */
  DWORD dwVersion;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME ThisUpdate;
  FILETIME NextUpdate;
  DWORD cCRLEntry;
  PCRL_ENTRY rgCRLEntry;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CRL_INFO, *PCRL_INFO;

typedef struct _CRL_CONTEXT {
  /* A CRL context mirrors CERT_CONTEXT: encoded bytes, decoded info and the store that owns it. */
  DWORD dwCertEncodingType;
  BYTE* pbCrlEncoded;
  DWORD cbCrlEncoded;
  PCRL_INFO pCrlInfo;
  HCERTSTORE hCertStore;
} CRL_CONTEXT, *PCRL_CONTEXT;
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

typedef struct _CERT_SIGNED_CONTENT_INFO {
  /* The three parts of any signed X.509 object: the to-be-signed DER, the signature algorithm and
     the signature bits. */
  CRYPT_DER_BLOB ToBeSigned;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CRYPT_BIT_BLOB Signature;
} CERT_SIGNED_CONTENT_INFO, *PCERT_SIGNED_CONTENT_INFO;

typedef struct _CRYPT_SEQUENCE_OF_ANY {
  /* A sequence of DER elements, each kept still encoded. */
  DWORD cValue;
  PCRYPT_DER_BLOB rgValue;
} CRYPT_SEQUENCE_OF_ANY, *PCRYPT_SEQUENCE_OF_ANY;

typedef struct _CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY {
  /* The same as CRYPT_SEQUENCE_OF_ANY, but with the content type OID of the ContentInfo around it. */
  char* pszObjId;
  DWORD cValue;
  PCRYPT_DER_BLOB rgValue;
} CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY, *PCRYPT_CONTENT_INFO_SEQUENCE_OF_ANY;

typedef struct _CERT_REQUEST_INFO {
  /* A PKCS #10 request body: subject, public key and cAttribute attributes. */
  DWORD dwVersion;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  DWORD cAttribute;
  PCRYPT_ATTRIBUTE rgAttribute;
} CERT_REQUEST_INFO, *PCERT_REQUEST_INFO;

/* A CMC request's body (PKIData). */
typedef struct _CMC_TAGGED_ATTRIBUTE {
  /* An attribute tagged with its body part ID, so other parts of the CMC request can refer to it. */
  DWORD dwBodyPartID;
  CRYPT_ATTRIBUTE Attribute;
} CMC_TAGGED_ATTRIBUTE, *PCMC_TAGGED_ATTRIBUTE;

typedef struct _CMC_TAGGED_CERT_REQUEST {
  DWORD dwBodyPartID;
  CRYPT_DER_BLOB SignedCertRequest;
} CMC_TAGGED_CERT_REQUEST, *PCMC_TAGGED_CERT_REQUEST;

/* The one choice defined here. The union below has only the member for it, so read
   u.pTaggedCertRequest only when dwTaggedRequestChoice equals this value. */
#define CMC_TAGGED_CERT_REQUEST_CHOICE 1

/* A tagged request of the CMC body. The choice field says which member of u is set. */
typedef struct _CMC_TAGGED_REQUEST {
  DWORD dwTaggedRequestChoice;
  union {
    PCMC_TAGGED_CERT_REQUEST pTaggedCertRequest;
  } u;
} CMC_TAGGED_REQUEST, *PCMC_TAGGED_REQUEST;

typedef struct _CMC_TAGGED_CONTENT_INFO {
  DWORD dwBodyPartID;
  CRYPT_DER_BLOB EncodedContentInfo;
} CMC_TAGGED_CONTENT_INFO, *PCMC_TAGGED_CONTENT_INFO;

/* Any other message, given as its type OID and its encoded value. */
typedef struct _CMC_TAGGED_OTHER_MSG {
  DWORD dwBodyPartID;
  char* pszObjId;
  CRYPT_OBJID_BLOB Value;
} CMC_TAGGED_OTHER_MSG, *PCMC_TAGGED_OTHER_MSG;

typedef struct _CMC_DATA_INFO {
  /* The four lists of a CMC PKIData, each a count followed by its array. */
  DWORD cTaggedAttribute;
  PCMC_TAGGED_ATTRIBUTE rgTaggedAttribute;
  DWORD cTaggedRequest;
  PCMC_TAGGED_REQUEST rgTaggedRequest;
  DWORD cTaggedContentInfo;
  PCMC_TAGGED_CONTENT_INFO rgTaggedContentInfo;
  DWORD cTaggedOtherMsg;
  PCMC_TAGGED_OTHER_MSG rgTaggedOtherMsg;
} CMC_DATA_INFO, *PCMC_DATA_INFO;

typedef struct _CERT_RDN_ATTR {
  /* dwValueType takes a CERT_RDN_ value and says how Value's bytes are read, for example as UTF-16
     for CERT_RDN_BMP_STRING. */
  char* pszObjId;
  DWORD dwValueType;
  CERT_RDN_VALUE_BLOB Value;
} CERT_RDN_ATTR, *PCERT_RDN_ATTR;

/* A distinguished name is cRDN RDNs, each holding cRDNAttr attributes. "CN=A+O=B" is one RDN with
   two attributes, while "CN=A, O=B" is two RDNs with one attribute each. */
typedef struct _CERT_RDN {
  DWORD cRDNAttr;
  PCERT_RDN_ATTR rgRDNAttr;
} CERT_RDN, *PCERT_RDN;

typedef struct _CERT_NAME_INFO {
  DWORD cRDN;
  PCERT_RDN rgRDN;
} CERT_NAME_INFO, *PCERT_NAME_INFO;

typedef struct _CERT_NAME_VALUE {
  /* A lone string value and its CERT_RDN_ type; X509_NAME_VALUE decodes into this record. */
  DWORD dwValueType;
  CERT_RDN_VALUE_BLOB Value;
} CERT_NAME_VALUE, *PCERT_NAME_VALUE;

typedef struct _CERT_OTHER_NAME {
  char* pszObjId;
  CRYPT_OBJID_BLOB Value;
} CERT_OTHER_NAME, *PCERT_OTHER_NAME;

/* dwAltNameChoice values. Each one selects the union member of CERT_ALT_NAME_ENTRY to read. */
#define CERT_ALT_NAME_OTHER_NAME 1
#define CERT_ALT_NAME_RFC822_NAME 2
#define CERT_ALT_NAME_DNS_NAME 3
#define CERT_ALT_NAME_X400_ADDRESS 4
#define CERT_ALT_NAME_DIRECTORY_NAME 5
#define CERT_ALT_NAME_EDI_PARTY_NAME 6
#define CERT_ALT_NAME_URL 7
#define CERT_ALT_NAME_IP_ADDRESS 8
#define CERT_ALT_NAME_REGISTERED_ID 9

/* Only the member matching dwAltNameChoice is valid. The RFC822, DNS and URL names share the
   UTF-16 pointer form, and X400 and EDI party names have no member here at all. */
typedef struct _CERT_ALT_NAME_ENTRY {
  DWORD dwAltNameChoice;
  union {
    PCERT_OTHER_NAME pOtherName;
    char16_t* pwszRfc822Name;
    char16_t* pwszDNSName;
    CERT_NAME_BLOB DirectoryName;
    char16_t* pwszURL;
    CRYPT_DATA_BLOB IPAddress;
    char* pszRegisteredID;
  } u;
} CERT_ALT_NAME_ENTRY, *PCERT_ALT_NAME_ENTRY;

typedef struct _CERT_ALT_NAME_INFO {
  /* A counted list of alternative name entries; AuthorityCertIssuer and CRLIssuer below embed it
     by value. */
  DWORD cAltEntry;
  PCERT_ALT_NAME_ENTRY rgAltEntry;
} CERT_ALT_NAME_INFO, *PCERT_ALT_NAME_INFO;

typedef struct _CERT_PRIVATE_KEY_VALIDITY {
  FILETIME NotBefore;
  FILETIME NotAfter;
} CERT_PRIVATE_KEY_VALIDITY, *PCERT_PRIVATE_KEY_VALIDITY;

/* pPrivateKeyUsagePeriod is a pointer, so a missing period can be null while KeyId and
   IntendedKeyUsage are held inline. */
typedef struct _CERT_KEY_ATTRIBUTES_INFO {
  CRYPT_DATA_BLOB KeyId;
  CRYPT_BIT_BLOB IntendedKeyUsage;
  PCERT_PRIVATE_KEY_VALIDITY pPrivateKeyUsagePeriod;
} CERT_KEY_ATTRIBUTES_INFO, *PCERT_KEY_ATTRIBUTES_INFO;

/* An authority key identifier: the key ID, or the issuer's name and serial number; any of the
   three may be empty. */
typedef struct _CERT_AUTHORITY_KEY_ID2_INFO {
  CRYPT_DATA_BLOB KeyId;
  CERT_ALT_NAME_INFO AuthorityCertIssuer;
  CRYPT_INTEGER_BLOB AuthorityCertSerialNumber;
} CERT_AUTHORITY_KEY_ID2_INFO, *PCERT_AUTHORITY_KEY_ID2_INFO;

typedef struct _CRYPT_SMIME_CAPABILITY {
  char* pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_SMIME_CAPABILITY, *PCRYPT_SMIME_CAPABILITY;

/* A counted list of S/MIME capabilities, each an algorithm OID with encoded parameters. */
typedef struct _CRYPT_SMIME_CAPABILITIES {
  DWORD cCapability;
  PCRYPT_SMIME_CAPABILITY rgCapability;
} CRYPT_SMIME_CAPABILITIES, *PCRYPT_SMIME_CAPABILITIES;

/* dwDistPointNameChoice values. With CRL_DIST_POINT_NO_NAME the union is not read. The union
   offers only FullName, so only CRL_DIST_POINT_FULL_NAME has a member to read. */
#define CRL_DIST_POINT_NO_NAME 0
#define CRL_DIST_POINT_FULL_NAME 1
#define CRL_DIST_POINT_ISSUER_RDN_NAME 2

typedef struct _CRL_DIST_POINT_NAME {
  DWORD dwDistPointNameChoice;
  union {
    CERT_ALT_NAME_INFO FullName;
  } u;
} CRL_DIST_POINT_NAME, *PCRL_DIST_POINT_NAME;

/* A CRL distribution point: where to fetch the CRL, for which reasons (a bit blob), and who issues
   it. */
typedef struct _CRL_DIST_POINT {
  CRL_DIST_POINT_NAME DistPointName;
  CRYPT_BIT_BLOB ReasonFlags;
  CERT_ALT_NAME_INFO CRLIssuer;
} CRL_DIST_POINT, *PCRL_DIST_POINT;

typedef struct _CRL_DIST_POINTS_INFO {
  DWORD cDistPoint;
  PCRL_DIST_POINT rgDistPoint;
} CRL_DIST_POINTS_INFO, *PCRL_DIST_POINTS_INFO;

typedef struct _CERT_POLICY_QUALIFIER_INFO {
  char* pszPolicyQualifierId;
  CRYPT_OBJID_BLOB Qualifier;
} CERT_POLICY_QUALIFIER_INFO, *PCERT_POLICY_QUALIFIER_INFO;

/* One policy OID with its qualifiers, which stay undecoded in their Qualifier blobs. */
typedef struct _CERT_POLICY_INFO {
  char* pszPolicyIdentifier;
  DWORD cPolicyQualifier;
  PCERT_POLICY_QUALIFIER_INFO rgPolicyQualifier;
} CERT_POLICY_INFO, *PCERT_POLICY_INFO;

typedef struct _CERT_POLICIES_INFO {
  DWORD cPolicyInfo;
  PCERT_POLICY_INFO rgPolicyInfo;
} CERT_POLICIES_INFO, *PCERT_POLICIES_INFO;

/* An organization and the notice numbers that follow it, held as plain ints. */
typedef struct _CERT_POLICY_QUALIFIER_NOTICE_REFERENCE {
  char* pszOrganization;
  DWORD cNoticeNumbers;
  int* rgNoticeNumbers;
} CERT_POLICY_QUALIFIER_NOTICE_REFERENCE, *PCERT_POLICY_QUALIFIER_NOTICE_REFERENCE;

/* pNoticeReference is a pointer that may be null when there is no reference; the display text is
   UTF-16. */
typedef struct _CERT_POLICY_QUALIFIER_USER_NOTICE {
  PCERT_POLICY_QUALIFIER_NOTICE_REFERENCE pNoticeReference;
  char16_t* pszDisplayText;
} CERT_POLICY_QUALIFIER_USER_NOTICE, *PCERT_POLICY_QUALIFIER_USER_NOTICE;

/* CERT_ENHKEY_USAGE is the same record as CTL_USAGE: a counted array of pointers to OID text. */
typedef struct _CTL_USAGE {
  DWORD cUsageIdentifier;
  char** rgpszUsageIdentifier;
} CTL_USAGE, *PCTL_USAGE, CERT_ENHKEY_USAGE, *PCERT_ENHKEY_USAGE;

/* Key link of a certificate (CERT_KEY_PROV_INFO_PROP_ID). */
typedef struct _CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

/* Names the key a certificate belongs to: container and provider as UTF-16, provider type, flags
   and key spec (AT_KEYEXCHANGE or AT_SIGNATURE). rgProvParam holds cProvParam extra parameters. */
typedef struct _CRYPT_KEY_PROV_INFO {
  char16_t* pwszContainerName;
  char16_t* pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  PCRYPT_KEY_PROV_PARAM rgProvParam;
  DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

/* Key context of a certificate (CERT_KEY_CONTEXT_PROP_ID). */
typedef struct _CERT_KEY_CONTEXT {
  /* cbSize holds sizeof(CERT_KEY_CONTEXT) in this 64-bit layout, which is 24. cbSize sits at
     offset 0, padding puts hCryptProv at 8, dwKeySpec sits at 16, and tail padding rounds the
     record to 24. */
  DWORD cbSize;
  HCRYPTPROV hCryptProv;
  DWORD dwKeySpec;
} CERT_KEY_CONTEXT, *PCERT_KEY_CONTEXT;

/* ---- OID information ---- */
#define CRYPT_HASH_ALG_OID_GROUP_ID 1
/* dwGroupId values; they can narrow CryptFindOIDInfo to one group. */
#define CRYPT_ENCRYPT_ALG_OID_GROUP_ID 2
#define CRYPT_PUBKEY_ALG_OID_GROUP_ID 3
#define CRYPT_SIGN_ALG_OID_GROUP_ID 4
#define CRYPT_RDN_ATTR_OID_GROUP_ID 5
#define CRYPT_EXT_OR_ATTR_OID_GROUP_ID 6
#define CRYPT_ENHKEY_USAGE_OID_GROUP_ID 7
#define CRYPT_POLICY_OID_GROUP_ID 8
#define CRYPT_TEMPLATE_OID_GROUP_ID 9
/* Key kinds of CryptFindOIDInfo. */
#define CRYPT_OID_INFO_OID_KEY 1
/* dwKeyType values for CryptFindOIDInfo; each one says how pvKey is read. */
#define CRYPT_OID_INFO_NAME_KEY 2
#define CRYPT_OID_INFO_ALGID_KEY 3
#define CRYPT_OID_INFO_SIGN_KEY 4

typedef struct _CRYPT_OID_INFO {
  /* A read-only entry returned through PCCRYPT_OID_INFO. pszOID is 8-bit text and pwszName is
     UTF-16. */
  DWORD cbSize;
  const char* pszOID;
  const char16_t* pwszName;
  DWORD dwGroupId;
  /* One DWORD seen three ways; which name applies depends on dwGroupId, for example Algid for hash
     and public key algorithms. */
  union {
    DWORD dwValue;
    ALG_ID Algid;
    DWORD dwLength;
  } u;
  CRYPT_DATA_BLOB ExtraInfo;
} CRYPT_OID_INFO, *PCRYPT_OID_INFO;
typedef const CRYPT_OID_INFO* PCCRYPT_OID_INFO;

/* CryptEnumOIDInfo calls this per entry; FALSE stops the enumeration. */
typedef BOOL(CAPI_CALL* PFN_CRYPT_ENUM_OID_INFO)(PCCRYPT_OID_INFO pInfo, void* pvArg);

/* ---- Messages ---- */
typedef struct _CRYPT_HASH_MESSAGE_PARA {
  /* cbSize holds the record's sizeof. HashAlgorithm says which hash CryptHashMessage computes. */
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  void* pvHashAuxInfo;
} CRYPT_HASH_MESSAGE_PARA, *PCRYPT_HASH_MESSAGE_PARA;

typedef struct _CRYPT_SIGN_MESSAGE_PARA {
  /* The signer's certificate, the hash algorithm, the certificates and CRLs to embed, and the
     signed and unsigned attributes, each list given as a count followed by its array. */
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  PCCERT_CONTEXT pSigningCert;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  void* pvHashAuxInfo;
  DWORD cMsgCert;
  PCCERT_CONTEXT* rgpMsgCert;
  DWORD cMsgCrl;
  PCCRL_CONTEXT* rgpMsgCrl;
  DWORD cAuthAttr;
  PCRYPT_ATTRIBUTE rgAuthAttr;
  DWORD cUnauthAttr;
  PCRYPT_ATTRIBUTE rgUnauthAttr;
  DWORD dwFlags;
  DWORD dwInnerContentType;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  void* pvHashEncryptionAuxInfo;
} CRYPT_SIGN_MESSAGE_PARA, *PCRYPT_SIGN_MESSAGE_PARA;

/* Called while a signature is verified to find the signer's certificate. It gets back pvGetArg
   from CRYPT_VERIFY_MESSAGE_PARA and the store of certificates carried in the message. */
typedef PCCERT_CONTEXT(CAPI_CALL* PFN_CRYPT_GET_SIGNER_CERTIFICATE)(void* pvGetArg,
                                                                   DWORD dwCertEncodingType,
                                                                   PCERT_INFO pSignerId,
                                                                   HCERTSTORE hMsgCertStore);

typedef struct _CRYPT_VERIFY_MESSAGE_PARA {
  /* pfnGetSignerCertificate is called with pvGetArg, which is passed back to it unchanged. */
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
  void* pvGetArg;
} CRYPT_VERIFY_MESSAGE_PARA, *PCRYPT_VERIFY_MESSAGE_PARA;

typedef struct _CRYPT_ENCRYPT_MESSAGE_PARA {
  /* The content encryption algorithm to use, and the content type of the data inside the message. */
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
  void* pvEncryptionAuxInfo;
  DWORD dwFlags;
  DWORD dwInnerContentType;
} CRYPT_ENCRYPT_MESSAGE_PARA, *PCRYPT_ENCRYPT_MESSAGE_PARA;

typedef struct _CRYPT_DECRYPT_MESSAGE_PARA {
  /* The stores searched for a recipient certificate whose key can decrypt the message: cCertStore
     handles in rghCertStore. */
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  DWORD cCertStore;
  HCERTSTORE* rghCertStore;
} CRYPT_DECRYPT_MESSAGE_PARA, *PCRYPT_DECRYPT_MESSAGE_PARA;

/* Streamed output comes in chunks of cbData bytes. fFinal is non-zero on the last call, and the
   callback's FALSE result reports a failure. */
typedef BOOL(CAPI_CALL* PFN_CMSG_STREAM_OUTPUT)(const void* pvArg, BYTE* pbData, DWORD cbData,
                                                BOOL fFinal);
typedef struct _CMSG_STREAM_INFO {
  /* cbContent is the expected content length; pvArg reaches pfnStreamOutput with each chunk. */
  DWORD cbContent;
  PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
  void* pvArg;
} CMSG_STREAM_INFO, *PCMSG_STREAM_INFO;

typedef struct _CMSG_SIGNER_INFO {
  /* One signer of a signed message: who it is, which algorithms it used, its encrypted digest and
     its attribute lists. */
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_SIGNER_INFO, *PCMSG_SIGNER_INFO;

typedef struct _CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA {
  /* The unsigned attribute to add, already encoded in blob, for the signer at index dwSignerIndex. */
  DWORD cbSize;
  DWORD dwSignerIndex;
  CRYPT_DATA_BLOB blob;
} CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA, *PCMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA;

/* Message types. */
#define CMSG_DATA 1
/* dwMsgType values of CryptMsgOpenToDecode and the value CMSG_TYPE_PARAM reports. */
#define CMSG_SIGNED 2
#define CMSG_ENVELOPED 3
#define CMSG_SIGNED_AND_ENVELOPED 4
#define CMSG_HASHED 5
#define CMSG_ENCRYPTED 6
/* Message flags. */
#define CMSG_BARE_CONTENT_FLAG 0x00000001u
/* Bits that can be OR'ed; CMSG_DETACHED_FLAG means the signed content travels outside the message. */
#define CMSG_LENGTH_ONLY_FLAG 0x00000002u
#define CMSG_DETACHED_FLAG 0x00000004u
/* CryptMsgGetParam. */
#define CMSG_TYPE_PARAM 1
/* dwParamType values of CryptMsgGetParam. The signer, certificate and CRL ones take an index in
   dwIndex; the _COUNT_ ones report how many indexes exist. */
#define CMSG_CONTENT_PARAM 2
#define CMSG_BARE_CONTENT_PARAM 3
#define CMSG_INNER_CONTENT_TYPE_PARAM 4
#define CMSG_SIGNER_COUNT_PARAM 5
#define CMSG_SIGNER_INFO_PARAM 6
#define CMSG_SIGNER_CERT_INFO_PARAM 7
#define CMSG_SIGNER_HASH_ALGORITHM_PARAM 8
#define CMSG_SIGNER_AUTH_ATTR_PARAM 9
#define CMSG_SIGNER_UNAUTH_ATTR_PARAM 10
#define CMSG_CERT_COUNT_PARAM 11
#define CMSG_CERT_PARAM 12
#define CMSG_CRL_COUNT_PARAM 13
#define CMSG_CRL_PARAM 14
#define CMSG_ENVELOPE_ALGORITHM_PARAM 15
#define CMSG_RECIPIENT_COUNT_PARAM 17
#define CMSG_RECIPIENT_INDEX_PARAM 18
#define CMSG_RECIPIENT_INFO_PARAM 19
#define CMSG_HASH_ALGORITHM_PARAM 20
#define CMSG_HASH_DATA_PARAM 21
#define CMSG_COMPUTED_HASH_PARAM 22
#define CMSG_ENCRYPT_PARAM 26
#define CMSG_ENCRYPTED_DIGEST 27
#define CMSG_ENCODED_SIGNER 28
#define CMSG_ENCODED_MESSAGE 29
#define CMSG_VERSION_PARAM 30
/* CryptMsgControl. */
#define CMSG_CTRL_VERIFY_SIGNATURE 1
/* dwCtrlType values of CryptMsgControl. The matching pvCtrlPara differs per value, such as
   CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA for CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR. */
#define CMSG_CTRL_DECRYPT 2
#define CMSG_CTRL_VERIFY_HASH 5
#define CMSG_CTRL_ADD_SIGNER 6
#define CMSG_CTRL_DEL_SIGNER 7
#define CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR 8
#define CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR 9
#define CMSG_CTRL_ADD_CERT 10
#define CMSG_CTRL_DEL_CERT 11
#define CMSG_CTRL_ADD_CRL 12
#define CMSG_CTRL_DEL_CRL 13

/* ---- Stores ---- */
#define CAPI_STORE_PROV(n) ((const char*)(uintptr_t)(n))
/* The same trick as CAPI_STRUCT_TYPE: the provider number is the pointer value passed as
   lpszStoreProvider of CertOpenStore, never read as text. */
#define CERT_STORE_PROV_MSG CAPI_STORE_PROV(1)
#define CERT_STORE_PROV_MEMORY CAPI_STORE_PROV(2)
#define CERT_STORE_PROV_FILE CAPI_STORE_PROV(3)
#define CERT_STORE_PROV_REG CAPI_STORE_PROV(4)
#define CERT_STORE_PROV_PKCS7 CAPI_STORE_PROV(5)
#define CERT_STORE_PROV_SERIALIZED CAPI_STORE_PROV(6)
#define CERT_STORE_PROV_FILENAME_A CAPI_STORE_PROV(7)
#define CERT_STORE_PROV_FILENAME_W CAPI_STORE_PROV(8)
#define CERT_STORE_PROV_SYSTEM_A CAPI_STORE_PROV(9)
#define CERT_STORE_PROV_SYSTEM_W CAPI_STORE_PROV(10)

/* Flags for dwFlags of CertOpenStore. */
#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001u
#define CERT_STORE_SET_LOCALIZED_NAME_FLAG 0x00000002u
#define CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG 0x00000004u
#define CERT_STORE_DELETE_FLAG 0x00000010u
#define CERT_STORE_UPDATE_KEYID_FLAG 0x00000400u
#define CERT_STORE_MAXIMUM_ALLOWED_FLAG 0x00001000u
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000u
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define CERT_STORE_READONLY_FLAG 0x00008000u
/* The system store location bits sit above the open flags, so both go in one dwFlags;
   CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG = 0x00018000. */
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000u

/* dwFlags of CertCloseStore. */
#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001u
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002u

/* dwAddDisposition values say what happens when an equal certificate or CRL is already in the
   store. */
#define CERT_STORE_ADD_NEW 1
#define CERT_STORE_ADD_USE_EXISTING 2
#define CERT_STORE_ADD_REPLACE_EXISTING 3
#define CERT_STORE_ADD_ALWAYS 4
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5
#define CERT_STORE_ADD_NEWER 6
#define CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES 7

/* CertSaveStore takes a format from the first pair and a destination from the second;
   pvSaveToPara's meaning follows the destination. */
#define CERT_STORE_SAVE_AS_STORE 1
#define CERT_STORE_SAVE_AS_PKCS7 2
#define CERT_STORE_SAVE_TO_FILE 1
#define CERT_STORE_SAVE_TO_MEMORY 2
#define CERT_STORE_SAVE_TO_FILENAME_A 3
#define CERT_STORE_SAVE_TO_FILENAME_W 4

/* Property of the store itself, read and written with CertGetStoreProperty and
   CertSetStoreProperty. */
#define CERT_STORE_LOCALIZED_NAME_PROP_ID 0x1000

/* Certificate properties. */
#define CERT_KEY_PROV_HANDLE_PROP_ID 1
/* dwPropId values for certificate properties; CERT_HASH_PROP_ID is the same value as the SHA-1
   one. */
#define CERT_KEY_PROV_INFO_PROP_ID 2
#define CERT_SHA1_HASH_PROP_ID 3
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_MD5_HASH_PROP_ID 4
#define CERT_KEY_CONTEXT_PROP_ID 5
#define CERT_KEY_SPEC_PROP_ID 6
#define CERT_ENHKEY_USAGE_PROP_ID 9
#define CERT_FRIENDLY_NAME_PROP_ID 11
#define CERT_KEY_IDENTIFIER_PROP_ID 20
/* The top bit OR'ed into dwFlags of CertSetCertificateContextProperty to keep a property from
   being persisted. */
#define CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG 0x40000000u

/* CertFindCertificateInStore. */
#define CERT_COMPARE_SHIFT 16
/* A find type packs a comparison kind into the upper 16 bits and which name to compare into the
   low bits. CERT_FIND_SUBJECT_NAME is (2 << 16) | 7 = 0x00020007, CERT_FIND_ISSUER_NAME is
   0x00020004 and CERT_FIND_SUBJECT_STR_W is 0x00080007. */
#define CERT_INFO_ISSUER_FLAG 4
#define CERT_INFO_SUBJECT_FLAG 7
#define CERT_FIND_ANY 0u
#define CERT_FIND_SHA1_HASH (1u << CERT_COMPARE_SHIFT)
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
#define CERT_FIND_SUBJECT_NAME ((2u << CERT_COMPARE_SHIFT) | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_ISSUER_NAME ((2u << CERT_COMPARE_SHIFT) | CERT_INFO_ISSUER_FLAG)
#define CERT_FIND_PUBLIC_KEY (6u << CERT_COMPARE_SHIFT)
#define CERT_FIND_SUBJECT_STR_W ((8u << CERT_COMPARE_SHIFT) | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_ISSUER_STR_W ((8u << CERT_COMPARE_SHIFT) | CERT_INFO_ISSUER_FLAG)
#define CERT_FIND_SUBJECT_CERT (11u << CERT_COMPARE_SHIFT)
#define CERT_FIND_ISSUER_OF (12u << CERT_COMPARE_SHIFT)
#define CERT_FIND_EXISTING (13u << CERT_COMPARE_SHIFT)

/* CertNameToStrW. */
#define CERT_SIMPLE_NAME_STR 1
/* The three base formats are small numbers and the flags are high bits OR'ed onto one of them:
   CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG = 0x02000003. */
#define CERT_OID_NAME_STR 2
#define CERT_X500_NAME_STR 3
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000u
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000u
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000u
#define CERT_NAME_STR_CRLF_FLAG 0x08000000u
#define CERT_NAME_STR_COMMA_FLAG 0x04000000u
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000u

/* CryptAcquireCertificatePrivateKey. */
#define CRYPT_ACQUIRE_CACHE_FLAG 0x00000001u
/* Bits for dwFlags of CryptAcquireCertificatePrivateKey, freely combined. */
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x00000002u
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x00000004u
#define CRYPT_ACQUIRE_SILENT_FLAG 0x00000040u

/* ---- Certificate chains ---- */
#define HCCE_CURRENT_USER ((HCERTCHAINENGINE)0)
/* These two "handles" are the plain values 0 and 1, not pointers to an engine. */
#define HCCE_LOCAL_MACHINE ((HCERTCHAINENGINE)1)

#define USAGE_MATCH_TYPE_AND 0
/* How the usage identifiers of CERT_USAGE_MATCH combine: all of them (AND) or any of them (OR). */
#define USAGE_MATCH_TYPE_OR 1

#define CERT_CHAIN_CACHE_END_CERT 0x00000001u
/* Chain building flags. The revocation check bits occupy the top of the DWORD, and any of them can
   be combined with CERT_CHAIN_CACHE_END_CERT. */
#define CERT_CHAIN_REVOCATION_CHECK_END_CERT 0x10000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN 0x20000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x40000000u
#define CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY 0x80000000u

#define CERT_TRUST_NO_ERROR 0x00000000u
/* dwErrorStatus ORs these bits, and 0 means no problem. An expired certificate under an untrusted
   root reports 0x00000001 | 0x00000020 = 0x00000021. */
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001u
#define CERT_TRUST_IS_NOT_TIME_NESTED 0x00000002u
#define CERT_TRUST_IS_REVOKED 0x00000004u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008u
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x00000010u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020u
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x00000040u
#define CERT_TRUST_IS_CYCLIC 0x00000080u
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x00000400u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000u
#define CERT_TRUST_IS_OFFLINE_REVOCATION 0x01000000u

typedef struct _CERT_USAGE_MATCH {
  /* dwType is USAGE_MATCH_TYPE_AND or USAGE_MATCH_TYPE_OR, applied to the identifiers in Usage. */
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
} CERT_USAGE_MATCH, *PCERT_USAGE_MATCH;

typedef struct _CERT_CHAIN_PARA {
  /* cbSize holds sizeof(CERT_CHAIN_PARA) in this layout. */
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
} CERT_CHAIN_PARA, *PCERT_CHAIN_PARA;

typedef struct _CERT_CHAIN_ENGINE_CONFIG {
  /* Restricted and additional stores for the engine that CertCreateCertificateChainEngine creates;
     rghAdditionalStore holds cAdditionalStore handles. */
  DWORD cbSize;
  HCERTSTORE hRestrictedRoot;
  HCERTSTORE hRestrictedTrust;
  HCERTSTORE hRestrictedOther;
  DWORD cAdditionalStore;
  HCERTSTORE* rghAdditionalStore;
  DWORD dwFlags;
  DWORD dwUrlRetrievalTimeout;
  DWORD MaximumCachedCertificates;
  DWORD CycleDetectionModulus;
} CERT_CHAIN_ENGINE_CONFIG, *PCERT_CHAIN_ENGINE_CONFIG;

typedef struct _CERT_TRUST_STATUS {
  /* Two bit sets: dwErrorStatus takes the CERT_TRUST_ error bits above, and dwInfoStatus holds
     informational bits. */
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
} CERT_TRUST_STATUS, *PCERT_TRUST_STATUS;

typedef struct _CERT_CHAIN_ELEMENT {
  /* One certificate of a chain, with its own trust status and usages. */
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
  void* pRevocationInfo;
  PCERT_ENHKEY_USAGE pIssuanceUsage;
  PCERT_ENHKEY_USAGE pApplicationUsage;
  const char16_t* pwszExtendedErrorInfo;
} CERT_CHAIN_ELEMENT, *PCERT_CHAIN_ELEMENT;

typedef struct _CERT_SIMPLE_CHAIN {
  /* rgpElement is an array of cElement pointers, not of records, so each element is reached
     through one more indirection. */
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement;
  void* pTrustListInfo;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
} CERT_SIMPLE_CHAIN, *PCERT_SIMPLE_CHAIN;

/* The typedefs come before the struct body so that the struct can hold
   rgpLowerQualityChainContext, an array of pointers to its own const type. */
typedef struct _CERT_CHAIN_CONTEXT CERT_CHAIN_CONTEXT, *PCERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;
struct _CERT_CHAIN_CONTEXT {
  /* cChain simple chains, each with its own status; TrustStatus sums up the whole context. */
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  PCERT_SIMPLE_CHAIN* rgpChain;
  DWORD cLowerQualityChainContext;
  PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};

/* ---- Error codes (the thread's last error) ---- */
#define CAPI_ERROR_SUCCESS 0u
/* Win32 error numbers left as the thread's last error. */
#define CAPI_ERROR_FILE_NOT_FOUND 2u
#define CAPI_ERROR_INVALID_HANDLE 6u
#define CAPI_ERROR_NOT_ENOUGH_MEMORY 8u
#define CAPI_ERROR_INVALID_PASSWORD 86u
#define CAPI_ERROR_INVALID_PARAMETER 87u
#define CAPI_ERROR_CALL_NOT_IMPLEMENTED 120u
#define CAPI_ERROR_BUSY 170u
#define CAPI_ERROR_MORE_DATA 234u
#define CAPI_ERROR_NO_MORE_ITEMS 259u
#define CAPI_ERROR_INVALID_FLAGS 1004u
#define CAPI_ERROR_CANCELLED 1223u

#define NTE_BAD_UID 0x80090001u
/* The NTE_ codes run up from 0x80090001. NTE_BAD_DATA is what ParamSet's failure and a bad UKM
   length produce, and NTE_FAIL what failing OpenSSL calls produce, in the key agreement code. */
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_VER 0x80090007u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_KEY_STATE 0x8009000Bu
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_EXISTS 0x8009000Fu
#define NTE_PERM 0x80090010u
#define NTE_NOT_FOUND 0x80090011u
#define NTE_DOUBLE_ENCRYPT 0x80090012u
#define NTE_BAD_PROVIDER 0x80090013u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_PUBLIC_KEY 0x80090015u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_PROV_TYPE_ENTRY_BAD 0x80090018u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_KEYSET_ENTRY_BAD 0x8009001Au
#define NTE_PROV_TYPE_NO_MATCH 0x8009001Bu
#define NTE_SIGNATURE_FILE_BAD 0x8009001Cu
#define NTE_PROVIDER_DLL_FAIL 0x8009001Du
#define NTE_PROV_DLL_NOT_FOUND 0x8009001Eu
#define NTE_BAD_KEYSET_PARAM 0x8009001Fu
#define NTE_FAIL 0x80090020u
#define NTE_SYS_ERR 0x80090021u
#define NTE_SILENT_CONTEXT 0x80090022u

/* Message and encoding errors in two ranges: 0x800910xx for messages, 0x800920xx for encoding and
   stores. */
#define CRYPT_E_MSG_ERROR 0x80091001u
#define CRYPT_E_UNKNOWN_ALGO 0x80091002u
#define CRYPT_E_OID_FORMAT 0x80091003u
#define CRYPT_E_INVALID_MSG_TYPE 0x80091004u
#define CRYPT_E_UNEXPECTED_ENCODING 0x80091005u
#define CRYPT_E_AUTH_ATTR_MISSING 0x80091006u
#define CRYPT_E_HASH_VALUE 0x80091007u
#define CRYPT_E_INVALID_INDEX 0x80091008u
#define CRYPT_E_ALREADY_DECRYPTED 0x80091009u
#define CRYPT_E_NOT_DECRYPTED 0x8009100Au
#define CRYPT_E_RECIPIENT_NOT_FOUND 0x8009100Bu
#define CRYPT_E_CONTROL_TYPE 0x8009100Cu
#define CRYPT_E_ISSUER_SERIALNUMBER 0x8009100Du
#define CRYPT_E_SIGNER_NOT_FOUND 0x8009100Eu
#define CRYPT_E_ATTRIBUTES_MISSING 0x8009100Fu
#define CRYPT_E_BAD_LEN 0x80092001u
#define CRYPT_E_BAD_ENCODE 0x80092002u
#define CRYPT_E_FILE_ERROR 0x80092003u
#define CRYPT_E_NOT_FOUND 0x80092004u
#define CRYPT_E_EXISTS 0x80092005u
#define CRYPT_E_NO_PROVIDER 0x80092006u
#define CRYPT_E_SELF_SIGNED 0x80092007u
#define CRYPT_E_DELETED_PREV 0x80092008u
#define CRYPT_E_NO_MATCH 0x80092009u
#define CRYPT_E_UNEXPECTED_MSG_TYPE 0x8009200Au
#define CRYPT_E_NO_KEY_PROPERTY 0x8009200Bu
#define CRYPT_E_NO_DECRYPT_CERT 0x8009200Cu
#define CRYPT_E_BAD_MSG 0x8009200Du
#define CRYPT_E_NO_SIGNER 0x8009200Eu
#define CRYPT_E_REVOKED 0x80092010u
#define CRYPT_E_NO_REVOCATION_CHECK 0x80092012u
#define CRYPT_E_REVOCATION_OFFLINE 0x80092013u
#define CRYPT_E_ASN1_BADTAG 0x8009310Bu
#define CRYPT_E_INVALID_NUMERIC_STRING 0x80092020u
#define CRYPT_E_INVALID_PRINTABLE_STRING 0x80092021u
#define CRYPT_E_INVALID_IA5_STRING 0x80092022u

/* ---- The 79 entry points ----
 * CAPI_ADVAPI32_ENTRIES / CAPI_CRYPT32_ENTRIES list them in binding order:
 * X(name, result type, (parameters), CAPI_MANDATORY or CAPI_OPTIONAL). */
#define CAPI_MANDATORY 1
/* The fourth argument of each X entry. The two expansions in this header, the PFN_ typedefs and
   the prototypes, ignore it. */
#define CAPI_OPTIONAL 0

/* An X-macro list: X is called once per entry point with the name, the result type, the parameter
   list and the need. The parameter list is wrapped in parentheses, so its commas reach X as one
   argument. Any table built from this list follows its order, so moving an entry moves its slot. */
#define CAPI_ADVAPI32_ENTRIES(X)                                                               \
  X(CryptAcquireContextW, BOOL,                                                                \
    (HCRYPTPROV * phProv, const char16_t* szContainer, const char16_t* szProvider,            \
     DWORD dwProvType, DWORD dwFlags),                                                         \
    CAPI_MANDATORY)                                                                            \
  X(CryptEnumProvidersW, BOOL,                                                                 \
    (DWORD dwIndex, DWORD * pdwReserved, DWORD dwFlags, DWORD * pdwProvType,                   \
     char16_t * szProvName, DWORD * pcbProvName),                                              \
    CAPI_OPTIONAL)                                                                             \
  X(CryptSignHashW, BOOL,                                                                      \
    (HCRYPTHASH hHash, DWORD dwKeySpec, const char16_t* szDescription, DWORD dwFlags,          \
     BYTE* pbSignature, DWORD* pdwSigLen),                                                     \
    CAPI_MANDATORY)                                                                            \
  X(CryptContextAddRef, BOOL, (HCRYPTPROV hProv, DWORD * pdwReserved, DWORD dwFlags),          \
    CAPI_OPTIONAL)                                                                             \
  X(CryptGetProvParam, BOOL,                                                                   \
    (HCRYPTPROV hProv, DWORD dwParam, BYTE * pbData, DWORD * pdwDataLen, DWORD dwFlags),       \
    CAPI_MANDATORY)                                                                            \
  X(CryptReleaseContext, BOOL, (HCRYPTPROV hProv, DWORD dwFlags), CAPI_MANDATORY)              \
  X(CryptSetProvParam, BOOL,                                                                   \
    (HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags), CAPI_MANDATORY)      \
  X(CryptDeriveKey, BOOL,                                                                      \
    (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY * phKey),  \
    CAPI_MANDATORY)                                                                            \
  X(CryptDestroyKey, BOOL, (HCRYPTKEY hKey), CAPI_MANDATORY)                                   \
  X(CryptExportKey, BOOL,                                                                      \
    (HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE * pbData,        \
     DWORD * pdwDataLen),                                                                      \
    CAPI_MANDATORY)                                                                            \
  X(CryptGenKey, BOOL, (HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY * phKey),     \
    CAPI_MANDATORY)                                                                            \
  X(CryptGenRandom, BOOL, (HCRYPTPROV hProv, DWORD dwLen, BYTE * pbBuffer), CAPI_MANDATORY)    \
  X(CryptGetKeyParam, BOOL,                                                                    \
    (HCRYPTKEY hKey, DWORD dwParam, BYTE * pbData, DWORD * pdwDataLen, DWORD dwFlags),         \
    CAPI_MANDATORY)                                                                            \
  X(CryptGetUserKey, BOOL, (HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY * phUserKey),         \
    CAPI_MANDATORY)                                                                            \
  X(CryptImportKey, BOOL,                                                                      \
    (HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,  \
     HCRYPTKEY* phKey),                                                                        \
    CAPI_MANDATORY)                                                                            \
  X(CryptSetKeyParam, BOOL, (HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags), \
    CAPI_MANDATORY)                                                                            \
  X(CryptDecrypt, BOOL,                                                                        \
    (HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE * pbData,               \
     DWORD * pdwDataLen),                                                                      \
    CAPI_MANDATORY)                                                                            \
  X(CryptEncrypt, BOOL,                                                                        \
    (HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE * pbData,               \
     DWORD * pdwDataLen, DWORD dwBufLen),                                                      \
    CAPI_MANDATORY)                                                                            \
  X(CryptCreateHash, BOOL,                                                                     \
    (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH * phHash),      \
    CAPI_MANDATORY)                                                                            \
  X(CryptDestroyHash, BOOL, (HCRYPTHASH hHash), CAPI_MANDATORY)                                \
  X(CryptGetHashParam, BOOL,                                                                   \
    (HCRYPTHASH hHash, DWORD dwParam, BYTE * pbData, DWORD * pdwDataLen, DWORD dwFlags),       \
    CAPI_MANDATORY)                                                                            \
  X(CryptHashData, BOOL, (HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags), \
    CAPI_MANDATORY)                                                                            \
  X(CryptSetHashParam, BOOL,                                                                   \
    (HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags), CAPI_MANDATORY)

/* The crypt32 entries, listed in the same X form. Entries whose result is a pointer type
   (PCCERT_CONTEXT, HCERTSTORE, PCCRYPT_OID_INFO) report failure with a null result rather than a
   BOOL. */
#define CAPI_CRYPT32_ENTRIES(X)                                                                \
  X(CryptDecodeObject, BOOL,                                                                   \
    (DWORD dwCertEncodingType, const char* lpszStructType, const BYTE* pbEncoded,              \
     DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo),                \
    CAPI_MANDATORY)                                                                            \
  X(CryptEncodeObject, BOOL,                                                                   \
    (DWORD dwCertEncodingType, const char* lpszStructType, const void* pvStructInfo,           \
     BYTE* pbEncoded, DWORD* pcbEncoded),                                                      \
    CAPI_MANDATORY)                                                                            \
  X(CryptVerifyCertificateSignature, BOOL,                                                     \
    (HCRYPTPROV_LEGACY hCryptProv, DWORD dwCertEncodingType, const BYTE* pbEncoded,            \
     DWORD cbEncoded, PCERT_PUBLIC_KEY_INFO pPublicKey),                                       \
    CAPI_MANDATORY)                                                                            \
  X(CertFreeCertificateContext, BOOL, (PCCERT_CONTEXT pCertContext), CAPI_MANDATORY)           \
  X(CertEnumCertificatesInStore, PCCERT_CONTEXT,                                               \
    (HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext), CAPI_MANDATORY)                  \
  X(CertSetCertificateContextProperty, BOOL,                                                   \
    (PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags, const void* pvData),          \
    CAPI_MANDATORY)                                                                            \
  X(CertGetCertificateContextProperty, BOOL,                                                   \
    (PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData),               \
    CAPI_MANDATORY)                                                                            \
  X(CryptSignMessage, BOOL,                                                                    \
    (PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature, DWORD cToBeSigned,           \
     const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[], BYTE* pbSignedBlob,                 \
     DWORD* pcbSignedBlob),                                                                    \
    CAPI_MANDATORY)                                                                            \
  X(CryptVerifyMessageSignature, BOOL,                                                         \
    (PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex, const BYTE* pbSignedBlob,    \
     DWORD cbSignedBlob, BYTE* pbDecoded, DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert),    \
    CAPI_MANDATORY)                                                                            \
  X(CryptVerifyDetachedMessageSignature, BOOL,                                                 \
    (PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,                              \
     const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob, DWORD cToBeSigned,              \
     const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[], PCCERT_CONTEXT* ppSignerCert),      \
    CAPI_MANDATORY)                                                                            \
  X(CryptAcquireCertificatePrivateKey, BOOL,                                                   \
    (PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,                                  \
     HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey, DWORD* pdwKeySpec,               \
     BOOL* pfCallerFreeProvOrNCryptKey),                                                       \
    CAPI_MANDATORY)                                                                            \
  X(CryptEncryptMessage, BOOL,                                                                 \
    (PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,                           \
     PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted, DWORD cbToBeEncrypted,    \
     BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob),                                          \
    CAPI_MANDATORY)                                                                            \
  X(CertAddCertificateContextToStore, BOOL,                                                    \
    (HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,               \
     PCCERT_CONTEXT* ppStoreContext),                                                          \
    CAPI_MANDATORY)                                                                            \
  X(CryptDecryptMessage, BOOL,                                                                 \
    (PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob,                    \
     DWORD cbEncryptedBlob, BYTE* pbDecrypted, DWORD* pcbDecrypted, PCCERT_CONTEXT* ppXchgCert), \
    CAPI_MANDATORY)                                                                            \
  X(CertFindCertificateInStore, PCCERT_CONTEXT,                                                \
    (HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags, DWORD dwFindType,     \
     const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext),                                 \
    CAPI_MANDATORY)                                                                            \
  X(CertCloseStore, BOOL, (HCERTSTORE hCertStore, DWORD dwFlags), CAPI_MANDATORY)              \
  X(CertCreateCertificateContext, PCCERT_CONTEXT,                                              \
    (DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded),                \
    CAPI_MANDATORY)                                                                            \
  X(CertOpenSystemStoreW, HCERTSTORE,                                                          \
    (HCRYPTPROV_LEGACY hProv, const char16_t* szSubsystemProtocol), CAPI_MANDATORY)            \
  X(CertNameToStrW, DWORD,                                                                     \
    (DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, char16_t* psz,          \
     DWORD csz),                                                                               \
    CAPI_OPTIONAL)                                                                             \
  X(CertOpenStore, HCERTSTORE,                                                                 \
    (const char* lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,        \
     DWORD dwFlags, const void* pvPara),                                                       \
    CAPI_MANDATORY)                                                                            \
  X(CertGetStoreProperty, BOOL,                                                                \
    (HCERTSTORE hCertStore, DWORD dwPropId, void* pvData, DWORD* pcbData), CAPI_MANDATORY)     \
  X(CryptExportPublicKeyInfo, BOOL,                                                            \
    (HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,                   \
     DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo),                   \
    CAPI_MANDATORY)                                                                            \
  X(CryptExportPublicKeyInfoEx, BOOL,                                                          \
    (HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,                   \
     DWORD dwCertEncodingType, char* pszPublicKeyObjId, DWORD dwFlags, void* pvAuxInfo,        \
     PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo),                                             \
    CAPI_MANDATORY)                                                                            \
  X(CryptSignAndEncodeCertificate, BOOL,                                                       \
    (HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,                   \
     DWORD dwCertEncodingType, const char* lpszStructType, const void* pvStructInfo,           \
     PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void* pvHashAuxInfo,               \
     BYTE* pbEncoded, DWORD* pcbEncoded),                                                      \
    CAPI_MANDATORY)                                                                            \
  X(CertDuplicateCertificateContext, PCCERT_CONTEXT, (PCCERT_CONTEXT pCertContext),            \
    CAPI_MANDATORY)                                                                            \
  X(CertDuplicateStore, HCERTSTORE, (HCERTSTORE hCertStore), CAPI_MANDATORY)                   \
  X(CertCreateCertificateChainEngine, BOOL,                                                    \
    (PCERT_CHAIN_ENGINE_CONFIG pConfig, HCERTCHAINENGINE * phChainEngine), CAPI_MANDATORY)     \
  X(CertGetCertificateChain, BOOL,                                                             \
    (HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,             \
     HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,                  \
     void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext),                                  \
    CAPI_OPTIONAL)                                                                             \
  X(CertFreeCertificateChainEngine, void, (HCERTCHAINENGINE hChainEngine), CAPI_MANDATORY)     \
  X(CertDeleteCertificateFromStore, BOOL, (PCCERT_CONTEXT pCertContext), CAPI_MANDATORY)       \
  X(CertSetStoreProperty, BOOL,                                                                \
    (HCERTSTORE hCertStore, DWORD dwPropId, DWORD dwFlags, const void* pvData),                \
    CAPI_MANDATORY)                                                                            \
  X(CertSaveStore, BOOL,                                                                       \
    (HCERTSTORE hCertStore, DWORD dwEncodingType, DWORD dwSaveAs, DWORD dwSaveTo,              \
     void* pvSaveToPara, DWORD dwFlags),                                                       \
    CAPI_MANDATORY)                                                                            \
  X(CryptGetMessageCertificates, HCERTSTORE,                                                   \
    (DWORD dwMsgAndCertEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,              \
     const BYTE* pbSignedBlob, DWORD cbSignedBlob),                                            \
    CAPI_MANDATORY)                                                                            \
  X(CertCompareCertificate, BOOL,                                                              \
    (DWORD dwCertEncodingType, PCERT_INFO pCertId1, PCERT_INFO pCertId2), CAPI_MANDATORY)      \
  X(CertCreateCRLContext, PCCRL_CONTEXT,                                                       \
    (DWORD dwCertEncodingType, const BYTE* pbCrlEncoded, DWORD cbCrlEncoded), CAPI_MANDATORY)  \
  X(CertFindCertificateInCRL, BOOL,                                                            \
    (PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext, DWORD dwFlags, void* pvReserved,         \
     PCRL_ENTRY* ppCrlEntry),                                                                  \
    CAPI_MANDATORY)                                                                            \
  X(CertAddCRLContextToStore, BOOL,                                                            \
    (HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext, DWORD dwAddDisposition,                 \
     PCCRL_CONTEXT* ppStoreContext),                                                           \
    CAPI_MANDATORY)                                                                            \
  X(CertFreeCRLContext, BOOL, (PCCRL_CONTEXT pCrlContext), CAPI_MANDATORY)                     \
  X(CertRemoveEnhancedKeyUsageIdentifier, BOOL,                                                \
    (PCCERT_CONTEXT pCertContext, const char* pszUsageIdentifier), CAPI_MANDATORY)             \
  X(CertVerifyCRLRevocation, BOOL,                                                             \
    (DWORD dwCertEncodingType, PCERT_INFO pCertId, DWORD cCrlInfo, PCRL_INFO rgpCrlInfo[]),    \
    CAPI_MANDATORY)                                                                            \
  X(CryptHashMessage, BOOL,                                                                    \
    (PCRYPT_HASH_MESSAGE_PARA pHashPara, BOOL fDetachedHash, DWORD cToBeHashed,                \
     const BYTE* rgpbToBeHashed[], DWORD rgcbToBeHashed[], BYTE* pbHashedBlob,                 \
     DWORD* pcbHashedBlob, BYTE* pbComputedHash, DWORD* pcbComputedHash),                      \
    CAPI_MANDATORY)                                                                            \
  X(CryptFindOIDInfo, PCCRYPT_OID_INFO, (DWORD dwKeyType, void* pvKey, DWORD dwGroupId),       \
    CAPI_MANDATORY)                                                                            \
  X(CertGetIntendedKeyUsage, BOOL,                                                             \
    (DWORD dwCertEncodingType, PCERT_INFO pCertInfo, BYTE * pbKeyUsage, DWORD cbKeyUsage),     \
    CAPI_MANDATORY)                                                                            \
  X(CertFreeCertificateChain, void, (PCCERT_CHAIN_CONTEXT pChainContext), CAPI_MANDATORY)      \
  X(CryptRegisterOIDInfo, BOOL, (PCCRYPT_OID_INFO pInfo, DWORD dwFlags), CAPI_MANDATORY)       \
  X(CryptEnumOIDInfo, BOOL,                                                                    \
    (DWORD dwGroupId, DWORD dwFlags, void* pvArg, PFN_CRYPT_ENUM_OID_INFO pfnEnumOIDInfo),     \
    CAPI_OPTIONAL)                                                                             \
  X(CertEnumCRLsInStore, PCCRL_CONTEXT, (HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext), \
    CAPI_OPTIONAL)                                                                             \
  X(CryptMsgOpenToDecode, HCRYPTMSG,                                                           \
    (DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV_LEGACY hCryptProv,    \
     PCERT_INFO pRecipientInfo, PCMSG_STREAM_INFO pStreamInfo),                                \
    CAPI_MANDATORY)                                                                            \
  X(CryptMsgClose, BOOL, (HCRYPTMSG hCryptMsg), CAPI_MANDATORY)                                \
  X(CryptMsgGetParam, BOOL,                                                                    \
    (HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData),     \
    CAPI_MANDATORY)                                                                            \
  X(CryptMsgUpdate, BOOL, (HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal), \
    CAPI_MANDATORY)                                                                            \
  X(CryptMsgControl, BOOL,                                                                     \
    (HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara),            \
    CAPI_MANDATORY)                                                                            \
  X(CryptHashPublicKeyInfo, BOOL,                                                              \
    (HCRYPTPROV_LEGACY hCryptProv, ALG_ID Algid, DWORD dwFlags, DWORD dwCertEncodingType,      \
     PCERT_PUBLIC_KEY_INFO pInfo, BYTE* pbComputedHash, DWORD* pcbComputedHash),               \
    CAPI_OPTIONAL)                                                                             \
  X(CryptImportPublicKeyInfo, BOOL,                                                            \
    (HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,             \
     HCRYPTKEY * phKey),                                                                       \
    CAPI_OPTIONAL)                                                                             \
  X(PFXIsPFXBlob, BOOL, (CRYPT_DATA_BLOB * pPFX), CAPI_OPTIONAL)                               \
  X(PFXImportCertStore, HCERTSTORE,                                                            \
    (CRYPT_DATA_BLOB * pPFX, const char16_t* szPassword, DWORD dwFlags), CAPI_OPTIONAL)

/* Every entry in one list: the advapi32 entries first, then the crypt32 ones. */
#define CAPI_ALL_ENTRIES(X) CAPI_ADVAPI32_ENTRIES(X) CAPI_CRYPT32_ENTRIES(X)

/* Function pointer types: PFN_<name>. */
#define CAPI_PFN_TYPEDEF_(Name, Ret, Params, Need) typedef Ret(CAPI_CALL* PFN_##Name) Params;
/* For CryptDestroyKey this expands to typedef BOOL(CAPI_CALL* PFN_CryptDestroyKey) (HCRYPTKEY
   hKey);. The typedefs are always declared. The prototypes after them are skipped when
   CAPI_API_NO_PROTOTYPES is defined before the header is included, so a file can take only the
   PFN_ types. */
CAPI_ALL_ENTRIES(CAPI_PFN_TYPEDEF_)
#undef CAPI_PFN_TYPEDEF_

#ifndef CAPI_API_NO_PROTOTYPES
#define CAPI_PROTOTYPE_(Name, Ret, Params, Need) Ret CAPI_CALL Name Params;
CAPI_ALL_ENTRIES(CAPI_PROTOTYPE_)
#undef CAPI_PROTOTYPE_
#endif

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* CAPI_API_H */

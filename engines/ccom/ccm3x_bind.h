// The entry points of the Crypto-COM library, in the order the key context
// binds them. X(name, kind): kind R is required, O optional; names of the
// I/O group (IO required, IOO optional) come from ccomio.dll when that
// library is present. The token password setter has three names, resolved
// by the binding code; its row here is SETTER.
#pragma once

// An X-macro: the user defines X(name, kind) and expands CCOM_BINDINGS(X) to get one item per
// entry point, such as an enumerator or a lookup row, in exactly this order. Because the order is
// the binding order, inserting a row shifts every later position, so everything built from this
// list must be rebuilt together. The kind arrives as a bare token (R, O, IO, IOO or SETTER), so X
// must accept each of them. Every IO and IOO row, plus the SETTER row, is also named in
// CCOM_IO_GROUP, but in a different order.
#define CCOM_BINDINGS(X)                                                             \
  X(ECGOST_generate_key, R) X(ECGOST_generate_public_key, R) X(ECGOST_SIGN_new, R)   \
  X(ECGOST_SIGN_free, R) X(ECGOST_SIGN_clean, R) X(ECGOST_sign_init, R)              \
  X(ECGOST_verify_init, R) X(ECGOST_update, R) X(ECGOST_sign_final, R)               \
  X(ECGOST_verify_final, R) X(ECGOST_sign_digest, R) X(ECGOST_verify_digest, R)      \
  X(ECGOST_DH_new, R) X(ECGOST_DH_free, R) X(ECGOST_DH_generate_key, R)              \
  X(ECGOST_DH_compute_key, R) X(GOSTS_SIGN_new, R) X(GOSTS_SIGN_free, R)             \
  X(GOSTS_SIGN_clean, R) X(GOSTS_generate_key, R) X(GOSTS_generate_public_key, R)    \
  X(GOSTS_sign_init, R) X(GOSTS_verify_init, R) X(GOSTS_update, R)                   \
  X(GOSTS_sign_final, R) X(GOSTS_verify_final, R) X(GOSTS_sign_digest, R)            \
  X(GOSTS_verify_digest, R) X(GOSTS_DH_new, R) X(GOSTS_DH_free, R)                   \
  X(GOSTS_DH_generate_key, R) X(GOSTS_DH_compute_key, R) X(GOSTS_EG_generate_key, R) \
  X(GOSTS_EG_compute_key, R) X(GOSTE_new, R) X(GOSTE_clean, R) X(GOSTE_free, R)      \
  X(GOSTE_init, R) X(GOSTE_update, R) X(GOSTE_simple_subst_init, R)                  \
  X(GOSTE_simple_subst_update, R) X(_GOSTE_simple_subst_update, R)                   \
  X(GOSTE_gamma_init, R) X(GOSTE_gamma_update, R) X(GOSTE_gamma_fb_init, R)          \
  X(GOSTE_gamma_fb_encrypt, R) X(GOSTE_gamma_fb_decrypt, R) X(GOSTE_mac_init, R)     \
  X(GOSTE_mac_init_ex, R) X(GOSTE_mac_update, R) X(GOSTE_mac_final, R)               \
  X(GOSTE_mac, R) X(GOSTE_cbc_init, R) X(GOSTE_cbc_update, R) X(_GOSTE_cbc_update, R) \
  X(RAND_bytes, R) X(GOSTH_new, R) X(GOSTH_free, R) X(GOSTH_clean, R)                \
  X(GOSTH_hash_init, R) X(GOSTH_init, R) X(GOSTH_update, R) X(GOSTH_final, R)        \
  X(GOSTH, R) X(GOSTH_file_digest, O) X(CP_GOSTE_gamma_fb_init, R)                   \
  X(CP_GOSTE_gamma_fb_encrypt, R) X(CP_GOSTE_gamma_fb_decrypt, R)                    \
  X(CP_GOSTE_mac_init, R) X(CP_GOSTE_mac_update, R) X(CP_GOSTE_mac_final, R)         \
  X(CP_GOSTE_key_diversify, R) X(CP_GOSTE_key_mesh, R) X(ERR_set_last_error, IO)     \
  X(ERR_get_last_error, IO) X(ERR_remove_state, IO) X(ERR_print_errors_fp, R)        \
  X(ERR_print_errors_file, IO) X(ERR_get_errors, IO) X(PSE_init, R) X(PSE_close, R)  \
  X(PSE_generate_kek, R) X(PSE_load_kek, R) X(PSE_generate_mkey, R)                  \
  X(PSE_rand_init_hardware, R) X(PSE_pseudo_rand_init_hardware, R)                   \
  X(PSE_pseudo_rand_init, R) X(PSE_rand_inited, R) X(PSE_get_rand_type, R)           \
  X(PSE_rand_save_state, R) X(PSE_rand_close, R) X(PSE_get_hwrand_type, R)           \
  X(PSE_CTX_new, IO) X(PSE_CTX_free, R) X(PSE_CTX_get_pse, R)                        \
  X(PSE_CTX_set_masks_num, R) X(PSE_CTX_set_path, R) X(PSE_CTX_set_rand_callback, R) \
  X(PSE_CTX_set_passwd_callback, R) X(PSE_CTX_set_user_data, R)                      \
  X(PSE_CTX_set_rand_user_data, R) X(PSE_CTX_set_etoken, R) X(PSE_CTX_set_passwd, R) \
  X(PSE_CTX_set_mk_path, R) X(PSE_CTX_set_masks_path, R) X(PSE_CTX_set_kek_path, R)  \
  X(PSE_CTX_set_rand_path, R) X(PSE_CTX_set_mkey, R) X(PSE_CTX_set_masks, R)         \
  X(PSE_CTX_set_kek, R) X(PSE_CTX_set_rand, R) X(PSE_CTX_get_mkey, R)                \
  X(PSE_CTX_get_masks, R) X(PSE_CTX_get_kek, R) X(PSE_CTX_get_rand, R)               \
  X(PSE_CTX_generate, R) X(PSE_CTX_write, IO) X(PSE_CTX_read, IO)                    \
  X(OPAQUE_PRIV_KEY_new, R) X(OPAQUE_PRIV_KEY_free, R)                               \
  X(OPAQUE_PRIV_KEY_get_priv_key, R) X(OPAQUE_PRIV_KEY_get_mac, R)                   \
  X(ETOKEN_set_passwd_callback, SETTER) X(TOUCH_MEMORY_set_info_callback, R)         \
  X(CCLIB_invert, R) X(GOSTH_check, R) X(CCLIB_check_environment, R) X(CCOM_init, R) \
  X(CCOM_close, R) X(CCLIB_mem_free, IO) X(CCLIB_mem_clear_free, IO)                 \
  X(GOSTS_get_p_parameter, R) X(GOSTS_get_q_parameter, R) X(GOSTS_get_a_parameter, R) \
  X(GOSTS_get_test_p_parameter, R) X(GOSTS_get_test_q_parameter, R)                  \
  X(GOSTS_get_test_a_parameter, R) X(GOSTS_get_dh_p_parameter, R)                    \
  X(GOSTS_get_dh_a_parameter, R) X(GOSTE_get_sbox, R) X(GOSTH_get_sbox, R)           \
  X(GOSTH_get_test_sbox, R) X(CCLIB_get_copyright, R) X(CCLIB_get_lastupdate, R)     \
  X(GOSTH_nid2sbox, R) X(GOSTE_nid2sbox, R) X(CP_GOSTH_get_sbox, R)                  \
  X(CP_GOSTE_get_sbox, R) X(CP_GOSTE_set_sbox, R) X(CP_GOSTE_get_sbox_A, R)          \
  X(CP_GOSTE_get_sbox_B, R) X(CP_GOSTE_get_sbox_C, R) X(CP_GOSTE_get_sbox_D, R)      \
  X(CP_GOSTE_nid2sbox, R) X(CP_GOSTE_sbox2nid, R) X(CP_R3410_get_p_parameter, R)     \
  X(CP_R3410_get_q_parameter, R) X(CP_R3410_get_a_parameter, R)                      \
  X(CADB_write_file, IO) X(CADB_read_file, IO) X(CADB_file_exists, IO)               \
  X(CADB_is_dir, IO) X(CADB_access, IO) X(CADB_erase_file, IO) X(CADB_mkdir, IO)     \
  X(CADB_rmdir, IOO) X(CADB_token_logout, IOO) X(CADB_token_get_id, IOO)             \
  X(CADB_token_get_label, IOO)

// The I/O group in the order ccomio.dll is searched; the first 19 decide
// whether ccomio.dll serves the group. The setter is looked up there as
// CADB_set_token_passwd_callback.
#define CCOM_IO_GROUP(X)                                                              \
  X(PSE_CTX_new) X(PSE_CTX_write) X(PSE_CTX_read) X(ERR_set_last_error)               \
  X(ERR_get_last_error) X(ERR_print_errors_file) X(ERR_get_errors) X(ERR_remove_state) \
  X(CCLIB_mem_free) X(CCLIB_mem_clear_free) X(CADB_write_file) X(CADB_read_file)      \
  X(CADB_file_exists) X(CADB_is_dir) X(CADB_access) X(CADB_erase_file) X(CADB_mkdir)  \
  X(CADB_rmdir) X(ETOKEN_set_passwd_callback) X(CADB_token_logout)                    \
  X(CADB_token_get_id) X(CADB_token_get_label)

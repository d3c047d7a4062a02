// Loads the shared libraries that the static libcurl stack still needs (Kerberos for GSS-API
// logins, p11-kit for PKCS #11 tokens, SASL for LDAP binds) on the first call into them
// instead of at start. The daemon never uses those logins, and loading them costs every
// process over a megabyte of relocated and written pages. Each function below has the
// library's own declaration, so the compiler checks it; the first call resolves the real one.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <gssapi/gssapi.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pin.h>
#include <p11-kit/uri.h>
#include <sasl/sasl.h>

namespace {

// The handle goes from null to loaded once and never back: nothing here closes a published handle,
// so function addresses taken from it stay valid. Both members have constant initializers, so a
// forwarder called from another file's static constructor already finds them set.
struct Library {
  // Carries the ABI number, which has to fit the headers included above, since calls are made with
  // their declarations.
  const char* soname;
  std::atomic<void*> handle{nullptr};
};

Library gss_lib{"libgssapi_krb5.so.2"};
Library p11_lib{"libp11-kit.so.0"};
Library sasl_lib{"libsasl2.so.2"};

// symbol() relies on this not returning: it goes on to use the handle or address without a further
// check. A message reads "cannot load libsasl2.so.2: ..." or "cannot find sasl_encode: ...".
// detail may be null, as dlerror() returns null when it has no error recorded.
[[noreturn]] void cannot(const char* what, const char* name, const char* detail) {
  // Nothing sensible can stand in for the library's function: fail as the loader would have.
  std::fprintf(stderr, "cannot %s %s: %s\n", what, name, detail ? detail : "unknown error");
  // abort runs no static destructors or atexit handlers, so no shutdown code can call into the
  // missing library again.
  std::abort();
}

// Returns the address of `name`, loading the library if no thread has done so yet. There is no
// lock: threads that arrive together may each call dlopen, and the compare-exchange decides whose
// handle is kept.
void* symbol(Library& lib, const char* name) {
  // Acquire pairs with the exchange below: a thread that sees the handle also sees what the
  // loading thread wrote before publishing it.
  void* h = lib.handle.load(std::memory_order_acquire);
  if (!h) {
    // RTLD_NOW binds the library's undefined functions during the load, so a missing one is
    // reported here rather than in the middle of a later call. RTLD_LOCAL keeps its names out of
    // the scope that libraries loaded later search.
    h = dlopen(lib.soname, RTLD_NOW | RTLD_LOCAL);
    if (!h) cannot("load", lib.soname, dlerror());
    // Has to be null for the exchange to succeed; when it fails, it overwrites this with the
    // handle already stored.
    void* first = nullptr;
    // dlopen counts references: a thread that lost the race gives its reference back.
    if (!lib.handle.compare_exchange_strong(first, h, std::memory_order_acq_rel)) {
      // Say threads 1 and 2 both opened the library, so its count is 2. Thread 1 stored its
      // handle; thread 2 fails the exchange, closes its own reference (count 1, still loaded) and
      // goes on with thread 1's handle.
      dlclose(h);
      h = first;
    }
  }
  // The search has to go through h: the forwarders below carry the same names, and a global search
  // could find the forwarder itself, which would then call itself without end.
  void* f = dlsym(h, name);
  if (!f) cannot("find", name, dlerror());
  return f;
}

// Returns the cached pointer of one function, or looks it up and caches it. Threads that find the
// slot empty together each do the lookup and store the same address, so a plain store is enough.
template <typename F>
F resolve(std::atomic<F>& slot, Library& lib, const char* name) {
  F f = slot.load(std::memory_order_acquire);
  if (!f) {
    f = reinterpret_cast<F>(symbol(lib, name));
    // Release, because a later caller reads only this slot and never lib.handle, yet must see the
    // library as the loading thread left it.
    slot.store(f, std::memory_order_release);
  }
  return f;
}

// The host-based service name type: { iso(1) member-body(2) US(840) mit(113554) infosys(1)
// gssapi(2) generic(1) service_name(4) }.
gss_OID_desc hostbased_service{10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};

}  // namespace

// params and args are parenthesised lists, which keeps their commas inside one macro argument;
// args lands right behind resolve(...) and becomes the call. For p11_kit_message, (void) and ()
// give `return resolve(real, p11_lib, "p11_kit_message") ();`. `real` is a separate static in each
// forwarder. A void ret works too, since C++ lets a void function return a void expression.
#define QUARN_FORWARD(lib, ret, name, params, args)                      \
  extern "C" ret name params {                                           \
    static std::atomic<decltype(&::name)> real{nullptr};                 \
    return resolve(real, lib, #name) args;                               \
  }

extern "C" {
// A variable has no first call on which it could be resolved, so it is defined here under the
// unmangled name the header declares. Reading it loads nothing.
gss_OID GSS_C_NT_HOSTBASED_SERVICE = &hostbased_service;
}

// If gss_import_name is the first call, it opens the library and looks itself up; a
// gss_release_name after it reuses the handle and does only its own dlsym; a second
// gss_import_name does neither. Another library function that the static code comes to need must
// get its own line in these lists, or the link finds no definition.
QUARN_FORWARD(gss_lib, OM_uint32, gss_delete_sec_context, (OM_uint32 * m, gss_ctx_id_t* c, gss_buffer_t b), (m, c, b))
QUARN_FORWARD(gss_lib, OM_uint32, gss_display_name, (OM_uint32 * m, gss_name_t n, gss_buffer_t b, gss_OID* t),
              (m, n, b, t))
QUARN_FORWARD(gss_lib, OM_uint32, gss_display_status,
              (OM_uint32 * m, OM_uint32 v, int t, gss_OID mech, OM_uint32* ctx, gss_buffer_t b), (m, v, t, mech, ctx, b))
QUARN_FORWARD(gss_lib, OM_uint32, gss_import_name, (OM_uint32 * m, gss_buffer_t b, gss_OID t, gss_name_t* n),
              (m, b, t, n))
QUARN_FORWARD(gss_lib, OM_uint32, gss_init_sec_context,
              (OM_uint32 * m, gss_cred_id_t cred, gss_ctx_id_t* ctx, gss_name_t target, gss_OID mech, OM_uint32 flags,
               OM_uint32 time, gss_channel_bindings_t cb, gss_buffer_t in, gss_OID* actual, gss_buffer_t out,
               OM_uint32* ret_flags, OM_uint32* ret_time),
              (m, cred, ctx, target, mech, flags, time, cb, in, actual, out, ret_flags, ret_time))
QUARN_FORWARD(gss_lib, OM_uint32, gss_inquire_context,
              (OM_uint32 * m, gss_ctx_id_t ctx, gss_name_t* src, gss_name_t* dst, OM_uint32* life, gss_OID* mech,
               OM_uint32* flags, int* local, int* open),
              (m, ctx, src, dst, life, mech, flags, local, open))
QUARN_FORWARD(gss_lib, OM_uint32, gss_release_buffer, (OM_uint32 * m, gss_buffer_t b), (m, b))
QUARN_FORWARD(gss_lib, OM_uint32, gss_release_name, (OM_uint32 * m, gss_name_t* n), (m, n))
QUARN_FORWARD(gss_lib, OM_uint32, gss_unwrap,
              (OM_uint32 * m, gss_ctx_id_t ctx, gss_buffer_t in, gss_buffer_t out, int* conf, gss_qop_t* qop),
              (m, ctx, in, out, conf, qop))
QUARN_FORWARD(gss_lib, OM_uint32, gss_wrap,
              (OM_uint32 * m, gss_ctx_id_t ctx, int conf_req, gss_qop_t qop, gss_buffer_t in, int* conf,
               gss_buffer_t out),
              (m, ctx, conf_req, qop, in, conf, out))

QUARN_FORWARD(p11_lib, char*, p11_kit_config_option, (CK_FUNCTION_LIST * module, const char* option), (module, option))
QUARN_FORWARD(p11_lib, const char*, p11_kit_message, (void), ())
QUARN_FORWARD(p11_lib, CK_RV, p11_kit_module_finalize, (CK_FUNCTION_LIST * module), (module))
QUARN_FORWARD(p11_lib, int, p11_kit_module_get_flags, (CK_FUNCTION_LIST * module), (module))
QUARN_FORWARD(p11_lib, char*, p11_kit_module_get_name, (CK_FUNCTION_LIST * module), (module))
QUARN_FORWARD(p11_lib, CK_FUNCTION_LIST*, p11_kit_module_load, (const char* path, int flags), (path, flags))
QUARN_FORWARD(p11_lib, void, p11_kit_module_release, (CK_FUNCTION_LIST * module), (module))
QUARN_FORWARD(p11_lib, CK_FUNCTION_LIST**, p11_kit_modules_load, (const char* reserved, int flags), (reserved, flags))
QUARN_FORWARD(p11_lib, P11KitPin*, p11_kit_pin_file_callback,
              (const char* source, P11KitUri* uri, const char* description, P11KitPinFlags flags, void* data),
              (source, uri, description, flags, data))
QUARN_FORWARD(p11_lib, size_t, p11_kit_pin_get_length, (P11KitPin * pin), (pin))
QUARN_FORWARD(p11_lib, const unsigned char*, p11_kit_pin_get_value, (P11KitPin * pin, size_t* length), (pin, length))
QUARN_FORWARD(p11_lib, P11KitPin*, p11_kit_pin_new_for_string, (const char* value), (value))
QUARN_FORWARD(p11_lib, int, p11_kit_pin_register_callback,
              (const char* source, p11_kit_pin_callback cb, void* data, p11_kit_pin_destroy_func destroy),
              (source, cb, data, destroy))
QUARN_FORWARD(p11_lib, P11KitPin*, p11_kit_pin_request,
              (const char* source, P11KitUri* uri, const char* description, P11KitPinFlags flags),
              (source, uri, description, flags))
QUARN_FORWARD(p11_lib, void, p11_kit_pin_unref, (P11KitPin * pin), (pin))
QUARN_FORWARD(p11_lib, void, p11_kit_pin_unregister_callback, (const char* source, p11_kit_pin_callback cb, void* data),
              (source, cb, data))
QUARN_FORWARD(p11_lib, char*, p11_kit_space_strdup, (const unsigned char* s, size_t max), (s, max))
QUARN_FORWARD(p11_lib, size_t, p11_kit_space_strlen, (const unsigned char* s, size_t max), (s, max))
QUARN_FORWARD(p11_lib, const char*, p11_kit_strerror, (CK_RV rv), (rv))
QUARN_FORWARD(p11_lib, int, p11_kit_uri_format, (P11KitUri * uri, P11KitUriType type, char** s), (uri, type, s))
QUARN_FORWARD(p11_lib, void, p11_kit_uri_free, (P11KitUri * uri), (uri))
QUARN_FORWARD(p11_lib, CK_ATTRIBUTE_PTR, p11_kit_uri_get_attribute, (P11KitUri * uri, CK_ATTRIBUTE_TYPE type), (uri, type))
QUARN_FORWARD(p11_lib, CK_ATTRIBUTE_PTR, p11_kit_uri_get_attributes, (P11KitUri * uri, CK_ULONG* n), (uri, n))
QUARN_FORWARD(p11_lib, CK_INFO_PTR, p11_kit_uri_get_module_info, (P11KitUri * uri), (uri))
QUARN_FORWARD(p11_lib, const char*, p11_kit_uri_get_pin_source, (const P11KitUri* uri), (uri))
QUARN_FORWARD(p11_lib, const char*, p11_kit_uri_get_pin_value, (const P11KitUri* uri), (uri))
QUARN_FORWARD(p11_lib, CK_TOKEN_INFO_PTR, p11_kit_uri_get_token_info, (P11KitUri * uri), (uri))
QUARN_FORWARD(p11_lib, int, p11_kit_uri_match_module_info, (const P11KitUri* uri, const CK_INFO* info), (uri, info))
QUARN_FORWARD(p11_lib, int, p11_kit_uri_match_token_info, (const P11KitUri* uri, const CK_TOKEN_INFO* info),
              (uri, info))
QUARN_FORWARD(p11_lib, P11KitUri*, p11_kit_uri_new, (void), ())
QUARN_FORWARD(p11_lib, int, p11_kit_uri_parse, (const char* s, P11KitUriType type, P11KitUri* uri), (s, type, uri))
QUARN_FORWARD(p11_lib, int, p11_kit_uri_set_attribute, (P11KitUri * uri, CK_ATTRIBUTE_PTR attr), (uri, attr))

QUARN_FORWARD(sasl_lib, int, sasl_client_init, (const sasl_callback_t* callbacks), (callbacks))
QUARN_FORWARD(sasl_lib, int, sasl_client_new,
              (const char* service, const char* fqdn, const char* local, const char* remote, const sasl_callback_t* cbs,
               unsigned flags, sasl_conn_t** conn),
              (service, fqdn, local, remote, cbs, flags, conn))
QUARN_FORWARD(sasl_lib, int, sasl_client_start,
              (sasl_conn_t * conn, const char* mechs, sasl_interact_t** need, const char** out, unsigned* outlen,
               const char** mech),
              (conn, mechs, need, out, outlen, mech))
QUARN_FORWARD(sasl_lib, int, sasl_client_step,
              (sasl_conn_t * conn, const char* in, unsigned inlen, sasl_interact_t** need, const char** out,
               unsigned* outlen),
              (conn, in, inlen, need, out, outlen))
QUARN_FORWARD(sasl_lib, int, sasl_decode,
              (sasl_conn_t * conn, const char* in, unsigned inlen, const char** out, unsigned* outlen),
              (conn, in, inlen, out, outlen))
QUARN_FORWARD(sasl_lib, void, sasl_dispose, (sasl_conn_t * *conn), (conn))
QUARN_FORWARD(sasl_lib, int, sasl_encode,
              (sasl_conn_t * conn, const char* in, unsigned inlen, const char** out, unsigned* outlen),
              (conn, in, inlen, out, outlen))
QUARN_FORWARD(sasl_lib, const char*, sasl_errdetail, (sasl_conn_t * conn), (conn))
QUARN_FORWARD(sasl_lib, const char*, sasl_errstring, (int err, const char* langs, const char** outlang),
              (err, langs, outlang))
QUARN_FORWARD(sasl_lib, int, sasl_getprop, (sasl_conn_t * conn, int prop, const void** value), (conn, prop, value))
QUARN_FORWARD(sasl_lib, const char**, sasl_global_listmech, (void), ())
QUARN_FORWARD(sasl_lib, void, sasl_set_mutex,
              (sasl_mutex_alloc_t * a, sasl_mutex_lock_t* l, sasl_mutex_unlock_t* u, sasl_mutex_free_t* f),
              (a, l, u, f))
QUARN_FORWARD(sasl_lib, int, sasl_setprop, (sasl_conn_t * conn, int prop, const void* value), (conn, prop, value))

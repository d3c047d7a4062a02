// The libraries the static libcurl stack leaves shared are loaded on their first call.
#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef QUARN_LAZY_SHARED
#include <gssapi/gssapi.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>
#include <sasl/sasl.h>
#endif

namespace {

#ifdef QUARN_LAZY_SHARED
// Cut before the version number, so that a mapped name ending in .so.2 is still found as a
// substring.
constexpr const char* kLibraries[] = {"libgssapi_krb5.so", "libp11-kit.so", "libsasl2.so"};

// A library is mapped in several segments, so its name may come back more than once; callers ask
// only whether it is present or whether the list is empty.
std::vector<std::string> mapped_now() {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    for (const char* lib : kLibraries) {
      // The slash ties the match to the start of a file name.
      if (line.find(std::string("/") + lib) != std::string::npos) found.push_back(lib);
    }
  }
  return found;
}

// Taken before main: what the process maps from the loader alone.
const std::vector<std::string> mapped_at_start = mapped_now();

// Reads the map anew on each call, because the tests themselves cause libraries to be loaded.
bool mapped(const char* lib) {
  for (const auto& m : mapped_now()) {
    if (m == lib) return true;
  }
  return false;
}

// The library's own function, reached without the forwarders.
template <typename F>
F real(const char* soname, const char* name) {
  // The handle is left open on purpose of use: the returned pointer stays valid only while the
  // library is loaded. Looking up through this handle searches the library and its dependencies,
  // not the program's own symbols.
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) return nullptr;
  return reinterpret_cast<F>(dlsym(h, name));
}

// Both functions are parameters, so the same steps run through the forwarders and through the
// library itself, and the texts can be compared.
std::string gss_text(decltype(&gss_display_status) display, decltype(&gss_release_buffer) release, OM_uint32 code) {
  OM_uint32 minor = 0, ctx = 0;
  gss_buffer_desc buf{0, nullptr};
  if (display(&minor, code, GSS_C_GSS_CODE, GSS_C_NO_OID, &ctx, &buf) != GSS_S_COMPLETE) return "(failed)";
  // The text is copied first, since the buffer belongs to the library and is gone after the
  // release.
  std::string text(static_cast<const char*>(buf.value), buf.length);
  release(&minor, &buf);
  return text;
}
#endif

}  // namespace

TEST(LazySharedTest, TheLibrariesAreNotLoadedAtStart) {
#ifndef QUARN_LAZY_SHARED
  GTEST_SKIP() << "libcurl is linked as a shared library in this build";
#else
  // The message is built only on failure, when the list has a first element to show.
  EXPECT_TRUE(mapped_at_start.empty()) << "mapped at start: " << mapped_at_start.front();
#endif
}

TEST(LazySharedTest, TheFirstCallLoadsTheLibraryAndGetsItsAnswer) {
#ifndef QUARN_LAZY_SHARED
  GTEST_SKIP() << "libcurl is linked as a shared library in this build";
#else
  struct Case {
    const char* lib;
    const char* soname;
    std::function<std::string()> forwarded;
    std::function<std::string()> direct;
  };
  const Case cases[] = {
      {"libgssapi_krb5.so", "libgssapi_krb5.so.2",
       [] { return gss_text(&gss_display_status, &gss_release_buffer, GSS_S_BAD_NAME); },
       [] {
         return gss_text(real<decltype(&gss_display_status)>("libgssapi_krb5.so.2", "gss_display_status"),
                         real<decltype(&gss_release_buffer)>("libgssapi_krb5.so.2", "gss_release_buffer"),
                         GSS_S_BAD_NAME);
       }},
      {"libp11-kit.so", "libp11-kit.so.0",
       [] {
         // Several arguments each way, and memory the library allocates and frees.
         P11KitUri* uri = p11_kit_uri_new();
         std::string out = "(failed)";
         char* text = nullptr;
         // Formatting runs only after a successful parse; any failure leaves "(failed)", which
         // cannot match the expected text.
         if (p11_kit_uri_parse("pkcs11:token=node;object=key", P11_KIT_URI_FOR_ANY, uri) == P11_KIT_URI_OK &&
             p11_kit_uri_format(uri, P11_KIT_URI_FOR_ANY, &text) == P11_KIT_URI_OK) {
           out = text;
           std::free(text);
         }
         p11_kit_uri_free(uri);
         return out + " " + p11_kit_strerror(CKR_PIN_INCORRECT);
       },
       [] {
         // The URI should come back as it went in, so a literal serves for that part and only the
         // error text is asked of the library.
         return std::string("pkcs11:token=node;object=key ") +
                real<decltype(&p11_kit_strerror)>("libp11-kit.so.0", "p11_kit_strerror")(CKR_PIN_INCORRECT);
       }},
      {"libsasl2.so", "libsasl2.so.2", [] { return std::string(sasl_errstring(SASL_NOMEM, nullptr, nullptr)); },
       [] {
         return std::string(real<decltype(&sasl_errstring)>("libsasl2.so.2", "sasl_errstring")(SASL_NOMEM, nullptr, nullptr));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lib);
    // The forwarded call has to come first: the direct one opens the library itself and would hide
    // a forwarder that loads nothing.
    std::string got = c.forwarded();
    EXPECT_TRUE(mapped(c.lib));
    EXPECT_EQ(got, c.direct());
    // Two blank answers would be equal as well, so equality alone is not enough.
    EXPECT_NE(got.find_first_not_of(' '), std::string::npos);
  }
#endif
}

TEST(LazySharedTest, TheServiceNameTypeIsTheLibrarysOwn) {
#ifndef QUARN_LAZY_SHARED
  GTEST_SKIP() << "libcurl is linked as a shared library in this build";
#else
  // This symbol is a variable, not a function: the lookup gives its address, hence the extra
  // dereference below.
  auto* theirs = real<gss_OID*>("libgssapi_krb5.so.2", "GSS_C_NT_HOSTBASED_SERVICE");
  ASSERT_NE(theirs, nullptr);
  // Lengths must agree before the bytes are compared, or the comparison could read past the
  // shorter one. Contents are compared, not addresses, as the two may be separate objects.
  ASSERT_EQ(GSS_C_NT_HOSTBASED_SERVICE->length, (*theirs)->length);
  EXPECT_EQ(std::memcmp(GSS_C_NT_HOSTBASED_SERVICE->elements, (*theirs)->elements, (*theirs)->length), 0);
#endif
}

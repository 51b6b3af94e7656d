# The common build of the harnesses of the library's message readers (fuzz/signedData,
# fuzz/envelopedData): libFuzzer with clang over the sanitized g++ build of the libraries under them
# (VSK_BUILD_DIR, see sanitizedLibraries.cmake). The message area of the library, the ASN.1 codec and
# the platform's message decoder are compiled into the harness with coverage; the rest of the library
# and the platform come sanitized from the build tree, the system libraries as they are. clang has no
# code page 1251 execution character set, so narrow texts stay UTF-8 in the harness's own units; only
# messages differ.
include(${CMAKE_CURRENT_LIST_DIR}/sanitizedLibraries.cmake)
vsk_fuzz_libraries(prebuilt pki/libvsk_pki.a pkcs11/libvsk_pkcs11.a utils/libvsk_utils.a
  platform/cert/libvsk_platform_cert.a platform/crypt/libvsk_platform_crypt.a
  platform/http/libvsk_platform_http.a platform/registry/libvsk_platform_registry.a
  platform/kernel/libvsk_platform_kernel.a)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS SSL Crypto)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MINIZIP REQUIRED minizip)

include(${top}/pki/messages/sources.cmake)
include(${top}/asn1/sources.cmake)
include(${top}/platform/msg/sources.cmake)
# A harness `name` of the fuzz entry in `source`.
function(vsk_messages_fuzzer name source)
  add_executable(${name} ${source} ${VSK_PKI_MESSAGES_SOURCES} ${VSK_ASN1_SOURCES}
    ${VSK_PLATFORM_MSG_SOURCES})
  target_include_directories(${name} PRIVATE ${top}/pki/messages/src ${top}/pki/include
    ${top}/asn1/src ${top}/asn1/include ${top}/utils/include ${top}/pkcs11/include /usr/include/p11-kit-1
    ${top}/platform/msg/src ${top}/platform/msg/include ${top}/platform/cert/src ${top}/platform/cert/include
    ${top}/platform/crypt/include ${top}/platform/http/include ${top}/platform/gui/include
    ${top}/tsp/include ${top}/platform/kernel/include ${top}/platform/registry/include)
  target_link_options(${name} PRIVATE "LINKER:--undefined=VskPkiOidResolversAtStart"
    "LINKER:--undefined=VskWinHttpStandIn")
  vsk_fuzz_link(${name} "${prebuilt}" OpenSSL::SSL OpenSSL::Crypto CURL::libcurl ${MINIZIP_LINK_LIBRARIES}
    ZLIB::ZLIB SQLite::SQLite3 Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

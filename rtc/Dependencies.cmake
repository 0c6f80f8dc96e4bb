# Libraries behind the transport: libnice (ICE, with GLib), OpenSSL (DTLS), libsrtp2.
# Linked PUBLIC because qvr_rtc is an object library: whoever links its objects needs them.
pkg_check_modules(RTC_DEPS REQUIRED IMPORTED_TARGET nice glib-2.0 gobject-2.0 gio-2.0 libsrtp2 openssl)
target_link_libraries(qvr_rtc PUBLIC PkgConfig::RTC_DEPS)

# usrsctp carries the data channels' SCTP association over DTLS. It is one stack per
# process: one output function, one set of settings and endpoints for all its users, set up
# afresh by every usrsctp_init and torn down by usrsctp_finish. A host whose process runs
# usrsctp already (another WebRTC component) would lose its associations to our set-up, and
# we ours to its; so we link a copy of our own, which the plug-in's version script keeps out
# of everyone else's sight.
pkg_check_modules(USRSCTP REQUIRED usrsctp)
find_library(USRSCTP_ARCHIVE NAMES libusrsctp.a HINTS ${USRSCTP_LIBRARY_DIRS} REQUIRED)
target_compile_options(qvr_rtc PUBLIC ${USRSCTP_CFLAGS})
target_link_libraries(qvr_rtc PUBLIC ${USRSCTP_ARCHIVE} Threads::Threads)
# The archive is built for executables: it addresses glibc's in6addr_any directly, which a
# shared library cannot do; there it takes a copy of its own (impl/SctpLibrary.cpp).
target_link_options(qvr_rtc INTERFACE
  $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:-Wl,--defsym=in6addr_any=qvr_usrsctp_in6addr_any>)

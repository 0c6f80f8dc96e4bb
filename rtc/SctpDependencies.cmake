# usrsctp carries the data channels' SCTP association over DTLS.
pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET usrsctp)
target_link_libraries(qvr_rtc PUBLIC PkgConfig::USRSCTP)

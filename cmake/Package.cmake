# Installation under /usr and the Debian package that scripts/package.sh
# builds with CPack (the DEB generator: the package is made from the same
# install rules a plain `cmake --install` follows, and dpkg-shlibdeps computes
# its dependencies from the programs themselves).
#
# /usr/lib/korvel              the program folder as the KorvelApp target lays it
#                              out (the programs, app-release, the notices; see
#                              Platform/ProgramFolder.h), with its signed manifest
#                              SHA256SUMS and SHA256SUMS.sig (written by
#                              scripts/sign-manifest.sh when CPack has staged the
#                              files; see cmake/SignManifest.cmake). /usr/lib, not
#                              /usr/libexec: the folder holds data beside the
#                              programs, and the app itself is run by people
#                              (through /usr/bin/korvel)
# /usr/bin/korvel              a link to the app's program
# /usr/share/applications, /usr/share/icons/hicolor, /usr/share/metainfo
#                              the menu entry, the icon, the software-centre data
# /etc/xdg/autostart           the watchdog's start-at-login entry, off; the app's
#                              switch turns it on for one person with an entry of
#                              the same name in ~/.config/autostart
# /usr/lib/korvel/TolvaneAdmin the administrator helper pkexec runs as root
# /usr/share/polkit-1/actions/com.brisalt.tolvane.policy
#                              its polkit actions, one per task
# /usr/lib/systemd/system/com.brisalt.tolvane.disarm-restart.service
#                              the boot unit that takes the disk's one-time unlock
#                              away once the system has started, enabled by the
#                              package's own multi-user.target.wants link
# /usr/share/doc/korvel        copyright and changelog
# /usr/share/man/man1/korvel.1.gz
#                              the manual page of /usr/bin/korvel
# /usr/share/gnome-shell/extensions/tolvane@brisalt.com, /usr/share/gdm/dconf,
# /etc/dconf/db/gdm.d          the GNOME Shell extension and the keyfile that
#                              enables it on GDM's login screen

set(KORVEL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(KORVEL_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)

# The programs go in as targets, so the package strips them.
set(_programs Tolvane TolvaneWatchdog TolvaneAdmin)
if(TARGET roamwise-agent)
  list(APPEND _programs roamwise-agent)
endif()
install(TARGETS ${_programs} RUNTIME DESTINATION lib/korvel)
install(FILES ${KORVEL_PACKAGE_DIR}/app-release ${CMAKE_SOURCE_DIR}/host/Sources/TolvaneApp/THIRD_PARTY.md
        DESTINATION lib/korvel)
file(CREATE_LINK ../lib/korvel/Tolvane ${KORVEL_PACKAGE_DIR}/korvel SYMBOLIC)
install(FILES ${KORVEL_PACKAGE_DIR}/korvel DESTINATION bin)
install(FILES ${KORVEL_PACKAGING}/com.brisalt.tolvane.desktop DESTINATION share/applications)
# The polkit actions of the administrator helper /usr/lib/korvel/TolvaneAdmin,
# one per task, each with its own message.
install(FILES ${KORVEL_PACKAGING}/com.brisalt.tolvane.policy DESTINATION share/polkit-1/actions)
install(FILES ${KORVEL_PACKAGING}/com.brisalt.tolvane.disarm-restart.service DESTINATION lib/systemd/system)
file(MAKE_DIRECTORY ${KORVEL_PACKAGE_DIR}/wants)
file(CREATE_LINK ../com.brisalt.tolvane.disarm-restart.service
     ${KORVEL_PACKAGE_DIR}/wants/com.brisalt.tolvane.disarm-restart.service SYMBOLIC)
install(FILES ${KORVEL_PACKAGE_DIR}/wants/com.brisalt.tolvane.disarm-restart.service
        DESTINATION lib/systemd/system/multi-user.target.wants)
configure_file(${KORVEL_PACKAGING}/com.brisalt.tolvane.metainfo.xml ${KORVEL_PACKAGE_DIR}/com.brisalt.tolvane.metainfo.xml
               @ONLY)
install(FILES ${KORVEL_PACKAGE_DIR}/com.brisalt.tolvane.metainfo.xml DESTINATION share/metainfo)
install(FILES ${KORVEL_PACKAGING}/com.brisalt.tolvane.watchdog.desktop DESTINATION /etc/xdg/autostart)
install(FILES ${KORVEL_PACKAGING}/copyright DESTINATION share/doc/korvel)
# The GNOME Shell extension that keeps a stream through the lock screen and
# the login screen, for every user (GDM's included).
install(DIRECTORY ${KORVEL_PACKAGING}/gnome-shell/tolvane@brisalt.com DESTINATION share/gnome-shell/extensions)
# GDM's dconf keyfile that enables it for the login screen, where each GDM
# compiles its login screen's settings from (the maintainer scripts compile
# them): /usr/share/gdm/dconf for Debian's and Ubuntu's generate-config,
# /etc/dconf/db/gdm.d for dconf update (Fedora's and Arch's system database
# "gdm"; a configuration file).
install(FILES ${KORVEL_PACKAGING}/dconf/50-korvel-gnome-shell DESTINATION share/gdm/dconf)
install(FILES ${KORVEL_PACKAGING}/dconf/50-korvel-gnome-shell DESTINATION /etc/dconf/db/gdm.d)
file(WRITE ${KORVEL_PACKAGE_DIR}/changelog
     "korvel (${PROJECT_VERSION}) stable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- Brisalt <support@brisalt.com>  Tue, 15 Dec 2026 12:00:00 +0000\n")
execute_process(COMMAND gzip -9nf ${KORVEL_PACKAGE_DIR}/changelog)
install(FILES ${KORVEL_PACKAGE_DIR}/changelog.gz DESTINATION share/doc/korvel)
# The manual page of /usr/bin/korvel (the app's program and its options).
configure_file(${KORVEL_PACKAGING}/korvel.1 ${KORVEL_PACKAGE_DIR}/korvel.1 @ONLY)
execute_process(COMMAND gzip -9nf ${KORVEL_PACKAGE_DIR}/korvel.1)
install(FILES ${KORVEL_PACKAGE_DIR}/korvel.1.gz DESTINATION share/man/man1)

# The icon, drawn by the app's own kit (needs the desktop front end).
if(TARGET KorvelIcons)
  add_custom_command(OUTPUT ${KORVEL_PACKAGE_DIR}/icons/512x512/apps/com.brisalt.tolvane.png
    COMMAND $<TARGET_FILE:KorvelIcons> ${KORVEL_PACKAGE_DIR}/icons
    DEPENDS KorvelIcons
    COMMENT "Drawing the app's icon")
  add_custom_target(KorvelIconFiles DEPENDS ${KORVEL_PACKAGE_DIR}/icons/512x512/apps/com.brisalt.tolvane.png)
  install(DIRECTORY ${KORVEL_PACKAGE_DIR}/icons/ DESTINATION share/icons/hicolor)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${KORVEL_PACKAGE_DIR}/out)
set(CPACK_PACKAGE_CONTACT "Brisalt <support@brisalt.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "use this computer from your laptop")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Korvel lets a laptop show this computer's screen and play its sound,\n"
    "while the laptop's keyboard, mouse, clipboard, dropped files and\n"
    "microphone reach this computer.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://brisalt.com/korvel")
# Every administrator action of the app runs through pkexec (its own package on Debian 12; earlier
# releases had it in policykit-1). Recommended: programs the host runs (the sound server's tools,
# lsof), ethtool for the Wake-on-LAN fix, and PackageKit for its updates. Suggested:
# what the disk's one-time unlock at a restart needs (clevis's TPM2 pin and its initramfs hook,
# which change how the computer starts; the app says what to install where they are missing).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec | policykit-1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio-utils, lsof, avahi-daemon, packagekit, ethtool")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "clevis-tpm2, clevis-luks, clevis-initramfs | clevis-dracut")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(WRITE ${KORVEL_PACKAGE_DIR}/conffiles "/etc/xdg/autostart/com.brisalt.tolvane.watchdog.desktop\n"
                                           "/etc/dconf/db/gdm.d/50-korvel-gnome-shell\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KORVEL_PACKAGE_DIR}/conffiles ${KORVEL_PACKAGING}/postinst
    ${KORVEL_PACKAGING}/postrm ${KORVEL_PACKAGING}/prerm)
set(CPACK_STRIP_FILES ON)
set(CPACK_KORVEL_SIGN_MANIFEST ${CMAKE_SOURCE_DIR}/scripts/sign-manifest.sh)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/SignManifest.cmake)
include(CPack)

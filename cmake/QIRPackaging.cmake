# Debian packages from the install rules (cmake --build <dir> --target package):
#   qir         component service: bin/QIR, QIRConfig.ini, the example plug-ins,
#               the libqirsdk runtime and the systemd unit
#   qir-dev     component dev: headers, CMake package, pkg-config file, tools, docs
#   qir-shells  component shells: the desktop shells (built with QIR_BUILD_SHELLS)
# All below /opt/qir, the prefix the service finds its files from. What only a
# Debian package carries (the unit in /lib/systemd/system, the conffile
# /etc/qir/QIRConfig.ini, copyright, changelog, lintian overrides) is added to
# the staging trees by packaging/debian-staging.cmake.

# The unit names the executable by its installed path, so it is written at
# install time for whatever prefix the installation goes to.
# Its Documentation= names the README and the drop-in example installed
# beside it (the Debian package moves all three, see the staging script).
install(CODE "
    set(QIR_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/QIR\")
    set(QIR_WORKING_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(QIR_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/qir\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/qir.service.in\"
                   \"${PROJECT_BINARY_DIR}/packaging/qir.service\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/qir\"
         TYPE FILE FILES \"${PROJECT_BINARY_DIR}/packaging/qir.service\")
" COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/qir-plugins.conf.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qir COMPONENT service)

set(QIR_PACKAGE_MAINTAINER "QIR maintainers <qir-maintainers@example.com>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qir)
set(CPACK_PACKAGE_VENDOR "QIR")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QIR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/qir)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service dev)
if(QIR_BUILD_SHELLS)
    list(APPEND CPACK_COMPONENTS_ALL shells)
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian-staging.cmake)
# Read by the staging script (CPack passes on only CPACK_ variables).
set(CPACK_QIR_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QIR_PACKAGING_DIR ${CPACK_QIR_PACKAGING_DIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QIR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.com/qir")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries that the packaged programs link (dpkg-shlibdeps looks them
# up here and finds them part of the packages).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/sdk
                                                ${PROJECT_BINARY_DIR}/shell/lib)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME qir)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${QIR_PACKAGING_DIR}/qir/postinst ${QIR_PACKAGING_DIR}/qir/prerm
    ${QIR_PACKAGING_DIR}/qir/postrm ${QIR_PACKAGING_DIR}/qir/conffiles)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "request gateway that hands JSON requests to plug-ins (service)
QIR answers one HTTP POST with a JSON body per connection by offering the
request to its plug-in libraries in turn. This package holds the service,
the example plug-ins echo and system, the plug-in SDK runtime library and a
systemd unit that runs the service as the system user qir.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME qir-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION devel)
# The SDK's header includes gSOAP's, and plug-ins link libgsoap++.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libgsoap-dev")
# What building a plug-in takes beside the SDK (both ways of the README).
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "g++ | c++-compiler, cmake, make | ninja-build, pkg-config")
set(CPACK_COMPONENT_DEV_DEPENDS service)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "plug-in SDK of the QIR service: headers, CMake and pkg-config files
Everything needed to build plug-ins for the QIR service outside its source
tree: <qir/plugin.h>, the CMake package QIRPluginSDK (target
QIR::PluginSDK), the pkg-config module qir-plugin, the plug-in tools and
the SDK documentation.")

set(CPACK_DEBIAN_SHELLS_PACKAGE_NAME qir-shells)
set(CPACK_DEBIAN_SHELLS_PACKAGE_SECTION x11)
# Loaded at run time by the UI bundle and the SQL plug-in, so not found by
# dpkg-shlibdeps.
set(CPACK_DEBIAN_SHELLS_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, \
qml6-module-qtquick-window, qml6-module-qtqml-workerscript, qml6-module-qtquick-templates, \
libqt6sql6-sqlite")
set(CPACK_COMPONENT_SHELLS_DESCRIPTION
    "desktop shells Morvane and tessro_console of QIR
Two Qt 6 desktop programs that open a window, run a UI engine's view in it
and register thirteen UI plug-ins.")

include(CPack)

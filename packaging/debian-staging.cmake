# CPack pre-build script: adds to each component's staging tree what only the
# Debian package carries, after the install rules have filled it.
#   qir: the systemd unit moves from share/qir/ of the prefix to /lib/systemd/system/,
#        the README and the drop-in example beside it to /usr/share/doc/qir/
#        (and the unit's Documentation= with them);
#        QIRConfig.ini moves to /etc/qir/ (a conffile, kept over upgrades) and
#        the service finds it through a symbolic link beside its executable
#   qir-shells: the bundles' programs and libraries are stripped, the
#        libraries not executable (the bundles are copied as files, so the
#        install rules' stripping does not reach them)
#   every package: /usr/share/doc/<package>/copyright and changelog.gz,
#   and its lintian overrides when packaging/<package>/lintian-overrides exists.

set(packaging ${CPACK_QIR_PACKAGING_DIR})
set(prefix ${CPACK_PACKAGING_INSTALL_PREFIX})

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    set(root ${CPACK_TEMPORARY_DIRECTORY}/${component})
    if(NOT IS_DIRECTORY ${root})
        message(FATAL_ERROR "staging tree of component ${component} not found at ${root}")
    endif()

    if(component STREQUAL "service")
        set(unit ${root}${prefix}/share/qir/qir.service)
        if(NOT EXISTS ${unit})
            message(FATAL_ERROR "the systemd unit was not installed: ${unit}")
        endif()
        set(doc ${root}/usr/share/doc/${package})
        file(MAKE_DIRECTORY ${root}/lib/systemd/system ${doc})
        foreach(name README.md qir-plugins.conf.example)
            file(RENAME ${root}${prefix}/share/qir/${name} ${doc}/${name})
        endforeach()
        file(READ ${unit} text)
        string(REPLACE "file:${prefix}/share/qir/" "file:/usr/share/doc/${package}/" text "${text}")
        file(WRITE ${root}/lib/systemd/system/qir.service "${text}")
        file(REMOVE ${unit})
        # Directories left empty by the move go too.
        foreach(dir ${root}${prefix}/share/qir ${root}${prefix}/share)
            file(GLOB left ${dir}/*)
            if(NOT left)
                file(REMOVE_RECURSE ${dir})
            endif()
        endforeach()
    endif()

    if(component STREQUAL "service")
        set(ini ${root}${prefix}/bin/QIRConfig.ini)
        file(MAKE_DIRECTORY ${root}/etc/qir)
        file(RENAME ${ini} ${root}/etc/qir/QIRConfig.ini)
        file(CREATE_LINK /etc/qir/QIRConfig.ini ${ini} SYMBOLIC)
    endif()

    if(component STREQUAL "shells")
        file(GLOB_RECURSE programs ${root}${prefix}/*/bin/*)
        file(GLOB_RECURSE libraries ${root}${prefix}/*/Frameworks/*.so)
        foreach(file IN LISTS programs libraries)
            execute_process(COMMAND strip --strip-unneeded --remove-section=.comment
                                    --remove-section=.note ${file}
                            RESULT_VARIABLE failed)
            if(failed)
                message(FATAL_ERROR "strip ${file} failed")
            endif()
        endforeach()
        foreach(file IN LISTS libraries)
            file(CHMOD ${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        endforeach()
    endif()

    set(doc ${root}/usr/share/doc/${package})
    file(MAKE_DIRECTORY ${doc})
    configure_file(${packaging}/copyright ${doc}/copyright COPYONLY)
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    # A native package (no Debian revision): changelog.gz.
    file(WRITE ${doc}/changelog
         "${package} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
         "  * Package built from the QIR sources.\n\n"
         " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
    execute_process(COMMAND gzip -9nf ${doc}/changelog RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip of ${doc}/changelog failed")
    endif()

    if(EXISTS ${packaging}/${package}/lintian-overrides)
        file(MAKE_DIRECTORY ${root}/usr/share/lintian/overrides)
        configure_file(${packaging}/${package}/lintian-overrides
                       ${root}/usr/share/lintian/overrides/${package} COPYONLY)
    endif()
endforeach()

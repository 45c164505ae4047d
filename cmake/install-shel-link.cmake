# SPDX-FileCopyrightText: 2027 The Zelmo developers
# SPDX-License-Identifier: ISC
# Run by `cmake --install`: the link shel_link to shel, in shel_folder below the prefix of this install (or
# absolute), made only where nothing is there, not even a dangling link, and only for the prefix /usr: the
# system's own, whose /bin/shel the prompt names. Below another prefix (~/.local, /opt/...), /bin is not the
# install's to write. The link goes in install_manifest.txt, with the files.
if(IS_ABSOLUTE "${shel_folder}")
    set(shel "${shel_folder}/shel")
else()
    set(shel "${CMAKE_INSTALL_PREFIX}/${shel_folder}/shel")
endif()
set(link "$ENV{DESTDIR}${shel_link}")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(STATUS "Not linked: ${link}, outside the prefix ${CMAKE_INSTALL_PREFIX}; link it to ${shel} by hand")
elseif(EXISTS "${link}" OR IS_SYMLINK "${link}")
    message(STATUS "Kept: ${link}, which is there already")
else()
    message(STATUS "Linking: ${link} -> ${shel}")
    get_filename_component(folder "${link}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK "${shel}" "${link}" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${shel_link}")
endif()

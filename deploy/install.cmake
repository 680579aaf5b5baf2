# Install layout of the system (cmake --install; the Debian packages are made
# from it). The layout is the packages': prefix /usr, so
#
#   cmake --install build --prefix /usr            # as root, or with DESTDIR
#
# installs the programs in /usr/bin, profiles and logging configuration in
# /etc/morla (MORLA_SYSCONFDIR), the systemd units in /lib/systemd/system
# (MORLA_SYSTEMD_UNITDIR), the system user and directories as sysusers.d and
# tmpfiles.d entries, the schema and the deploy kit in /usr/share/morla and
# the documents in /usr/share/doc/morla. The units and profiles name these
# paths, so a build for another prefix installs files that point here.
include(GNUInstallDirs)
set(MORLA_SYSCONFDIR "/etc" CACHE PATH "Where the profiles go (MORLA_SYSCONFDIR/morla)")
set(MORLA_SYSTEMD_UNITDIR "/lib/systemd/system" CACHE PATH "Where the systemd units go")

set(etc ${MORLA_SYSCONFDIR}/morla)
set(share ${CMAKE_INSTALL_DATADIR}/morla)
set(src ${PROJECT_SOURCE_DIR})

install(TARGETS statistics orvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The instances of orvane@.service: orvane-N.ini is the single instance's
# profile listening on :808N, with a log file of its own (two processes must
# not roll one file).
set(gen ${PROJECT_BINARY_DIR}/deploy)
file(READ ${src}/config/orvane.ini one_ini)
file(READ ${src}/config/orvane-log.properties one_log)
set(instance_files)
foreach(n 1 2)
  set(head "; Profile of instance ${n} of orvane@.service (orvane@${n}): config/orvane.ini\n; with addr 127.0.0.1:808${n} and its own log (orvane-${n}-log.properties).\n;\n")
  string(REPLACE "addr = 127.0.0.1:8080" "addr = 127.0.0.1:808${n}" ini "${one_ini}")
  string(REPLACE "/etc/morla/orvane-log.properties" "/etc/morla/orvane-${n}-log.properties"
         ini "${ini}")
  string(REPLACE "/var/log/morla/orvane" "/var/log/morla/orvane-${n}" log "${one_log}")
  file(CONFIGURE OUTPUT ${gen}/orvane-${n}.ini CONTENT "${head}${ini}" @ONLY)
  file(CONFIGURE OUTPUT ${gen}/orvane-${n}-log.properties CONTENT "${log}" @ONLY)
  list(APPEND instance_files ${gen}/orvane-${n}.ini ${gen}/orvane-${n}-log.properties)
endforeach()

install(FILES ${src}/config/orvane.ini ${src}/config/orvane-log.properties ${instance_files}
              ${src}/config/statistics-hour.ini ${src}/config/statistics-day.ini
              ${src}/config/statistics-log.properties
        DESTINATION ${etc})
install(FILES ${src}/deploy/morla.logrotate DESTINATION ${MORLA_SYSCONFDIR}/logrotate.d
        RENAME morla)
install(FILES ${src}/deploy/orvane.service ${src}/deploy/orvane@.service
              ${src}/deploy/orvane.socket ${src}/deploy/orvane@.socket
              ${src}/deploy/morla-statistics.service ${src}/deploy/morla-statistics.timer
        DESTINATION ${MORLA_SYSTEMD_UNITDIR})
install(FILES ${src}/deploy/sysusers/morla.conf DESTINATION lib/sysusers.d)
install(FILES ${src}/deploy/tmpfiles/morla.conf ${src}/deploy/tmpfiles/orvane.conf
              ${src}/deploy/tmpfiles/morla-statistics.conf
        DESTINATION lib/tmpfiles.d)

file(GLOB schema_files ${src}/schema/*.sql)
install(FILES ${schema_files} DESTINATION ${share}/schema)
install(FILES ${src}/deploy/haproxy.cfg ${src}/deploy/statistics.cron
              ${src}/deploy/prometheus/alerts.yml ${src}/deploy/grafana/orvane-statistics.json
        DESTINATION ${share}/deploy)
install(FILES ${src}/README.md ${src}/docs/architecture.md ${src}/docs/operations.md
              ${src}/docs/scaling.md ${src}/docs/openapi.json
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/morla)

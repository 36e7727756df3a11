list(APPEND K7T_CORE_SOURCES
  company/company.cpp company/company.h
  company/server.cpp company/server.h
  company/slot_map.cpp company/slot_map.h
  company/engine.cpp company/engine.h
  company/file_cards.cpp company/file_cards.h
)
# The schema's SQL ships as a file for administrators and is built into the program for
# --set-up-company-store.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/company/company-store.sql K7T_COMPANY_STORE_SQL)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/company/company-store.sql)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/company/company_store_sql.cpp
     CONTENT "namespace k7t::company {\nextern const char kCompanyStoreSql[];\nconst char kCompanyStoreSql[] = R\"K7TSQL(@K7T_COMPANY_STORE_SQL@)K7TSQL\";\n}\n"
     @ONLY)
list(APPEND K7T_CORE_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/company/company_store_sql.cpp)
# libpq parses connection URIs exactly as it connects with them (Qt's driver takes only
# separate host, port, user and database fields).
find_package(PkgConfig REQUIRED)
pkg_check_modules(K7T_LIBPQ REQUIRED IMPORTED_TARGET libpq)
cmake_language(DEFER CALL target_link_libraries k7t_core PUBLIC PkgConfig::K7T_LIBPQ)
# The company store in the windows: the company's journal and the differences of two versions of
# a card (core), the connection and conflicts windows.
list(APPEND K7T_CORE_SOURCES
  company/server_journal_model.cpp company/server_journal_model.h
  company/conflict_diff.cpp company/conflict_diff.h
)
list(APPEND K7T_UI_SOURCES
  company/company_form.cpp company/company_form.h company/company_form.ui
  company/conflict_form.cpp company/conflict_form.h company/conflict_form.ui
)

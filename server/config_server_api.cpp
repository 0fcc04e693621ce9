// Server-side configuration API: finds the database that a full name belongs
// to and hands it the rest of the name.
#include "config_database.h"
#include "config_proto.h"
#include "config_server.h"

#include <cstring>
#include <string>

// The database the server routes to. Exported under its name; only the
// seam below sets it and only the routing here reads it.
ConfigDatabase *kes_db = nullptr;

// Returns the database used before, so that a caller can put it back. Only the pointer is stored;
// nothing is deleted here.
extern "C" ConfigDatabase *config_server_use_database(ConfigDatabase *db)
{
    ConfigDatabase *before = kes_db;
    kes_db = db;
    return before;
}

extern "C" ConfigDatabase *config_server_database(void)
{
    return kes_db;
}

// Compares the text before the first '.' with the database's name: "kescfg.net.ip" is looked up as
// "kescfg". Null when no database is set, name is null or the names differ.
extern "C" ConfigDatabase *config_name_to_db(const char *name)
{
    if (!kes_db || !name) return nullptr;
    char dbName[CONFIG_DB_NAME_MAX + 1];
    size_t n = 0;
    while (n < CONFIG_DB_NAME_MAX && name[n] && name[n] != '.') {
        dbName[n] = name[n];
        ++n;
    }
    dbName[n] = '\0';
    return std::strcmp(dbName, kes_db->getName()) == 0 ? kes_db : nullptr;
}

// Three outcomes matter to the callers: "kescfg.net.ip" gives "net.ip", "kescfg." gives an empty
// string and "kescfg" gives null. The result points into name and lives no longer than it.
extern "C" const char *config_name_to_rec(const char *name)
{
    const char *dot = name ? std::strchr(name, '.') : nullptr;
    return dot ? dot + 1 : nullptr;
}

// A name without a '.' passes, as it has no record path to check. writev_item_spelling depends on
// this when it takes an empty string to mean that no name was refused.
extern "C" int config_name_check(const char *name)
{
    const char *recordPath = config_name_to_rec(name);
    return !recordPath || config_database_path_single(recordPath) ? KES_CONFIG_OK
                                                                  : KES_CONFIG_ERR_BAD_NAME;
}

extern "C" int config_pattern_check(const char *pattern)
{
    const char *recordPath = config_name_to_rec(pattern);
    return !recordPath || config_database_pattern_single(recordPath) ? KES_CONFIG_OK
                                                                     : KES_CONFIG_ERR_BAD_NAME;
}

extern "C" int config_scope_check(const char *name)
{
    const char *recordPath = config_name_to_rec(name);
    if (!recordPath || !*recordPath) return KES_CONFIG_OK;
    // A subtree: a record path and a final '.'.
    std::string path = recordPath;
    // Takes off one dot only: "net." is checked as "net", but "net.." as "net.". The return above
    // guarantees that path is not empty, which back() requires.
    if (path.back() == '.') path.pop_back();
    return config_database_path_single(path.c_str()) ? KES_CONFIG_OK : KES_CONFIG_ERR_BAD_NAME;
}

// Only the database part of the name counts; the whole database is synced even when a record is
// named.
extern "C" int kes_config_sync(const char *name)
{
    ConfigDatabase *db = config_name_to_db(name);
    if (!db) return KES_CONFIG_ERR_NO_DATABASE;
    db->sync();
    return KES_CONFIG_OK;
}

// type is passed in with the type asked for and may be changed by the read. With no matching
// database it is left alone and len is 0.
extern "C" int kes_config_read_typed(const char *name, void *buf, unsigned bufLen, unsigned *len,
                                     unsigned *type)
{
    *len = 0;
    ConfigDatabase *db = config_name_to_db(name);
    if (!db) return KES_CONFIG_ERR_NO_DATABASE;
    return db->read(config_name_to_rec(name), buf, bufLen, len, type);
}

extern "C" void kes_config_read_many(kes_config_read_item_t *items, unsigned n)
{
    // The items of the one database are handed to it together, a batch at a
    // time, so that it can read them at once.
    for (unsigned from = 0; from < n;) {
        ConfigReadItem batch[CONFIG_SERVER_READ_PARALLEL];
        unsigned index[CONFIG_SERVER_READ_PARALLEL];
        unsigned count = 0;
        // Items of no known database are answered at once and take no place in the batch. If the
        // second of three items is such a one, index holds 0 and 2, and the results go back to
        // those items.
        for (; from < n && count < CONFIG_SERVER_READ_PARALLEL; ++from) {
            kes_config_read_item_t &item = items[from];
            item.len = 0;
            if (!config_name_to_db(item.name)) {
                item.result = KES_CONFIG_ERR_NO_DATABASE;
                continue;
            }
            // The batch shares the caller's buffers, so values land there directly and only len,
            // type and result are copied back below.
            batch[count] = {config_name_to_rec(item.name), item.buf, item.bufLen, 0, item.type, 0};
            index[count++] = from;
        }
        // A count above zero means that a lookup succeeded, so kes_db is not null here.
        if (count) kes_db->readMany(batch, count);
        for (unsigned i = 0; i < count; ++i) {
            kes_config_read_item_t &item = items[index[i]];
            item.len = batch[i].len;
            item.type = batch[i].type;
            item.result = batch[i].result;
        }
    }
}

// Does not announce the change: the signal handlers call kes_config_send_changes afterwards, once
// for a whole multi-write.
extern "C" int kes_config_write_typed(const char *name, const void *data, unsigned len,
                                      unsigned type)
{
    ConfigDatabase *db = config_name_to_db(name);
    if (!db) return KES_CONFIG_ERR_NO_DATABASE;
    return db->write(config_name_to_rec(name), data, len, type);
}

extern "C" int kes_config_readm_cb(const char *pattern, ConfigReadmCallback cb, void *ctx)
{
    ConfigDatabase *db = config_name_to_db(pattern);
    if (!db) return KES_CONFIG_ERR_NO_DATABASE;
    return db->readm(config_name_to_rec(pattern), cb, ctx);
}

// With no matching database status is not written, so the caller has to initialise it, as
// request_stat does with 0.
extern "C" int kes_config_status(const char *name, unsigned *status)
{
    ConfigDatabase *db = config_name_to_db(name);
    if (!db) return KES_CONFIG_ERR_NO_DATABASE;
    return db->status(config_name_to_rec(name), status);
}

extern "C" int kes_config_deletem(const char *pattern)
{
    ConfigDatabase *db = config_name_to_db(pattern);
    if (!db) return KES_CONFIG_ERR_NO_DATABASE;
    return db->delm(config_name_to_rec(pattern));
}

extern "C" int kes_config_factory_reset(void)
{
    if (!kes_db) return KES_CONFIG_ERR_NO_DATABASE;
    // The pattern goes straight to the database, so it is a record pattern without the database
    // name, like the one kes_config_deletem passes.
    return kes_db->delm(CONFIG_ALL_SETTINGS_PATTERN);
}

// config_change_cbus_cb gathers the named changes in a buffer and sends them as one signal when
// called with a null name.
extern "C" void kes_config_send_changes(void)
{
    if (kes_db) kes_db->sendChangeNotifications(config_change_cbus_cb);
}

/*
 * Holds the SQL that init_db runs at start-up inside one transaction: the schema script only when
 * the stored version is behind, then the fill script, then the grants script only when an upgrade
 * from below version 3 inserted the read-up-to row, then the end script. The fill scripts share
 * temp.sent_since_fill, which the first fills, the second reads and the third empties, so they
 * must run in that order on one connection. The single row of user_files_read_up_to bounds which
 * chat items the fill looks at, and the end script moves it forward.
 */
#include "db/schema.hpp"

namespace tandemix::db {

// Every statement is CREATE … IF NOT EXISTS or INSERT OR IGNORE, so running it over a file that
// already has these tables adds only what is missing and keeps existing rows: a stored
// llm_provider of 'gemini' stays, and only absent keys get their defaults. Deleting a desk
// cascades to its conversations, their chat items, its servers, their capabilities and errors, and
// its prompts. Deleting a user cascades to its listings and from them to their grants.
// user_sessions references users with no action, so while foreign keys are enforced a user with
// sessions cannot be deleted.
const std::string_view kSchemaScript = R"SQL(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    display_name TEXT,
    avatar_url TEXT,
    onboarding_completed BOOLEAN DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_login DATETIME
);

CREATE TABLE IF NOT EXISTS desks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    category TEXT NOT NULL,
    integrations TEXT NOT NULL,
    theme TEXT,
    enriched_data TEXT,
    system_prompt TEXT,
    position INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS conversations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    desk_id TEXT NOT NULL,
    title TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    message_count INTEGER DEFAULT 0,
    FOREIGN KEY (desk_id) REFERENCES desks(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS chat_message_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id TEXT NOT NULL UNIQUE,
    conversation_id INTEGER NOT NULL,
    item_type TEXT CHECK (item_type IN ('user', 'assistant', 'tool_execution', 'system')) NOT NULL,
    sequence INTEGER NOT NULL,
    round_number INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    content TEXT,
    thoughts TEXT,
    tool_name TEXT,
    tool_use_id TEXT,
    execution_id TEXT,
    parameters TEXT,
    result TEXT,
    error TEXT,
    execution_time_ms INTEGER,
    level TEXT,
    file_resource_ids TEXT,
    metadata TEXT,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS user_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    session_token TEXT UNIQUE NOT NULL,
    is_active BOOLEAN DEFAULT true,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_accessed DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (user_id) REFERENCES users(id)
);

CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

INSERT OR IGNORE INTO app_settings (key, value) VALUES ('anthropic_api_key', '');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('anthropic_api_key_vault_id', '');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('gemini_api_key', '');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('gemini_api_key_vault_id', '');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('llm_provider', 'anthropic');

CREATE TABLE IF NOT EXISTS mcp_servers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    desk_id TEXT NOT NULL,
    name TEXT NOT NULL,
    transport_type TEXT CHECK (transport_type IN ('stdio', 'http-streamable')) NOT NULL,
    command TEXT,
    args TEXT,
    env TEXT,
    credential_vault_ids TEXT,
    working_dir TEXT,
    url TEXT,
    headers TEXT,
    headers_vault_ids TEXT,
    is_active BOOLEAN DEFAULT true,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (desk_id) REFERENCES desks(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS mcp_server_capabilities (
    server_id INTEGER NOT NULL,
    capability_type TEXT CHECK(capability_type IN ('tool', 'resource', 'prompt')),
    name TEXT NOT NULL,
    namespaced_name TEXT NOT NULL,
    description TEXT,
    metadata TEXT,
    discovered_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (server_id, capability_type, name),
    FOREIGN KEY (server_id) REFERENCES mcp_servers(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS mcp_errors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    desk_id TEXT NOT NULL,
    server_id INTEGER,
    error_type TEXT,
    error_message TEXT,
    stack_trace TEXT,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (desk_id) REFERENCES desks(id) ON DELETE CASCADE,
    FOREIGN KEY (server_id) REFERENCES mcp_servers(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS prompts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    desk_id TEXT NOT NULL,
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    variables TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (desk_id) REFERENCES desks(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS credentials_vault (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    display_name TEXT NOT NULL,
    encrypted_value TEXT NOT NULL,
    metadata TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_used DATETIME,
    use_count INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS resources (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    file_type TEXT,
    mime_type TEXT,
    size_bytes INTEGER,
    checksum TEXT,
    last_verified DATETIME,
    last_accessed DATETIME,
    access_count INTEGER DEFAULT 0,
    is_available BOOLEAN DEFAULT 1,
    tags TEXT,
    description TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS user_resources (
    user_id INTEGER NOT NULL,
    resource_id TEXT NOT NULL,
    PRIMARY KEY (user_id, resource_id),
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
    FOREIGN KEY (resource_id) REFERENCES resources(id) ON DELETE CASCADE
);

-- A listed file (user_resources) the page may read for its user: what the
-- user chose in this build and added, or sent from a build that did not
-- know this table. Its listing's removal takes it along, whichever build
-- removes it.
CREATE TABLE IF NOT EXISTS user_resource_grants (
    user_id INTEGER NOT NULL,
    resource_id TEXT NOT NULL,
    PRIMARY KEY (user_id, resource_id),
    FOREIGN KEY (user_id, resource_id) REFERENCES user_resources(user_id, resource_id)
        ON DELETE CASCADE
);

-- The last chat item whose attachments the start-up fill has accounted for
-- (one row).
CREATE TABLE IF NOT EXISTS user_files_read_up_to (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    last_item_id INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_conversations_user_id ON conversations(user_id);
CREATE INDEX IF NOT EXISTS idx_conversations_desk_id ON conversations(desk_id);
CREATE INDEX IF NOT EXISTS idx_conversations_updated_at ON conversations(user_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_conversations_desk_updated ON conversations(desk_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_chat_message_items_conversation ON chat_message_items(conversation_id, sequence);
CREATE INDEX IF NOT EXISTS idx_chat_message_items_item_id ON chat_message_items(item_id);
CREATE INDEX IF NOT EXISTS idx_mcp_servers_desk_id ON mcp_servers(desk_id);
CREATE INDEX IF NOT EXISTS idx_mcp_server_capabilities_server_id ON mcp_server_capabilities(server_id);
CREATE INDEX IF NOT EXISTS idx_mcp_server_capabilities_type ON mcp_server_capabilities(server_id, capability_type);
CREATE INDEX IF NOT EXISTS idx_mcp_errors_desk_id ON mcp_errors(desk_id);
CREATE INDEX IF NOT EXISTS idx_user_sessions_token ON user_sessions(session_token);
CREATE INDEX IF NOT EXISTS idx_user_sessions_user_active ON user_sessions(user_id, is_active);
CREATE INDEX IF NOT EXISTS idx_prompts_desk_id ON prompts(desk_id);
CREATE INDEX IF NOT EXISTS idx_prompts_created_at ON prompts(desk_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_resources_path ON resources(path);
CREATE INDEX IF NOT EXISTS idx_resources_type ON resources(resource_type);
CREATE INDEX IF NOT EXISTS idx_resources_accessed ON resources(last_accessed DESC);
CREATE INDEX IF NOT EXISTS idx_resources_created ON resources(created_at DESC);
)SQL";

// The orphan listings go before the orphan grants, so that grants whose listing was just removed
// go too. The collection then takes only user items above last_item_id, reads file_resource_ids as
// '[]' when it is not valid JSON, and keeps only text elements naming an existing resource, in a
// conversation whose user exists. For example, with last_item_id 40, item 42 of user 3 holding
// '["r1", 7, "gone"]' where only r1 exists yields (3, 'r1') alone. With no row in
// user_files_read_up_to the comparison is NULL and nothing is collected. The temp table is per
// connection, created if missing and emptied first.
const std::string_view kUserFilesFillScript = R"SQL(
-- What a build without cascades left behind, first: a grant whose listing
-- went must not come back with a listing the steps below make again.
DELETE FROM user_resources WHERE resource_id NOT IN (SELECT id FROM resources)
   OR user_id NOT IN (SELECT id FROM users);
DELETE FROM user_resource_grants
WHERE NOT EXISTS (SELECT 1 FROM user_resources u
                  WHERE u.user_id = user_resource_grants.user_id
                    AND u.resource_id = user_resource_grants.resource_id);

-- Attachments sent in user items that builds without the grants table
-- wrote since the last fill: listed for their senders (granted only by the
-- upgrade's step between the two halves, kUpgradeGrantsScript).
CREATE TEMP TABLE IF NOT EXISTS sent_since_fill (user_id INTEGER, resource_id TEXT);
DELETE FROM temp.sent_since_fill;
INSERT INTO temp.sent_since_fill (user_id, resource_id)
SELECT DISTINCT c.user_id, f.value
FROM chat_message_items i
JOIN conversations c ON c.id = i.conversation_id,
     json_each(CASE WHEN json_valid(i.file_resource_ids) THEN i.file_resource_ids ELSE '[]' END) f
WHERE i.id > (SELECT last_item_id FROM user_files_read_up_to WHERE id = 1)
  AND i.item_type = 'user' AND f.type = 'text' AND f.value IN (SELECT id FROM resources)
  AND c.user_id IN (SELECT id FROM users);
INSERT OR IGNORE INTO user_resources (user_id, resource_id)
SELECT user_id, resource_id FROM temp.sent_since_fill;
)SQL";

// Runs only when init_db's upgrade from below version 3 inserted the read-up-to row with
// last_item_id 0, so every earlier user item's attachments were collected and are granted here.
// Each pair was just listed by the fill script, so the grant's foreign key to user_resources
// holds, and OR IGNORE skips grants that already exist.
const std::string_view kUpgradeGrantsScript = R"SQL(
INSERT OR IGNORE INTO user_resource_grants (user_id, resource_id)
SELECT user_id, resource_id FROM temp.sent_since_fill;
)SQL";

// MAX keeps the marker from moving back when the newest items were deleted. For example, a stored
// 50 with a current maximum of 45 stays 50. AUTOINCREMENT never reuses ids, so items at or below
// the marker are not collected again. The pool step pairs every user with every file_path resource
// that no user lists, and it adds listings without grants. With no users it inserts nothing, and
// those files stay unlisted until a later start finds a user.
const std::string_view kUserFilesFillEndScript = R"SQL(
DELETE FROM temp.sent_since_fill;
UPDATE user_files_read_up_to
SET last_item_id = MAX(last_item_id, COALESCE((SELECT MAX(id) FROM chat_message_items), 0))
WHERE id = 1;

-- Files in the pool that nobody has (added by a build that kept one list
-- for everybody): listed for every user, granted to nobody.
INSERT OR IGNORE INTO user_resources (user_id, resource_id)
SELECT u.id, r.id FROM users u, resources r
WHERE r.resource_type = 'file_path'
  AND NOT EXISTS (SELECT 1 FROM user_resources x WHERE x.resource_id = r.id);

)SQL";

}  // namespace tandemix::db

// fixture_sms_sql.h: the INSERT statements of sms.db's rows, shared by
// SmsDb and the bulk writer of the scale backups, so both fill the columns a
// device fills (country, state, account, transfer state, ...) alike.
// Parameters are numbered as each comment says.
#pragma once

namespace qv::fixture::sms_sql {

// ?1 id (also the uncanonicalized id), ?2 service.
inline constexpr const char* kInsertHandle =
    "INSERT INTO handle (id, country, service, uncanonicalized_id) VALUES (?1, 'us', ?2, ?1)";
// ?1 guid, ?2 style, ?3 chat_identifier, ?4 service_name, ?5 display_name.
inline constexpr const char* kInsertChat =
    "INSERT INTO chat (guid, style, state, account_id, chat_identifier, service_name, room_name, display_name, "
    "last_read_message_timestamp) VALUES (?1, ?2, 3, 'E:', ?3, ?4, NULL, ?5, 0)";
// ?1 chat, ?2 handle.
inline constexpr const char* kInsertChatHandle = "INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?1, ?2)";
// ?1 chat, ?2 message, ?3 message date.
inline constexpr const char* kInsertChatMessage =
    "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, ?3)";
// ?1 chat, ?2 message, ?3 delete date.
inline constexpr const char* kInsertRecoverable =
    "INSERT INTO chat_recoverable_message_join (chat_id, message_id, delete_date) VALUES (?1, ?2, ?3)";
// ?1 guid (also the original guid), ?2 filename, ?3 uti, ?4 mime_type, ?5 transfer_name, ?6 total_bytes,
// ?7 is_sticker.
inline constexpr const char* kInsertAttachment =
    "INSERT INTO attachment (guid, created_date, filename, uti, mime_type, transfer_state, is_outgoing, "
    "transfer_name, total_bytes, is_sticker, original_guid) VALUES (?1, 0, ?2, ?3, ?4, 5, 0, ?5, ?6, ?7, ?1)";
// ?1 message, ?2 attachment.
inline constexpr const char* kInsertMessageAttachment =
    "INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?1, ?2)";

}  // namespace qv::fixture::sms_sql

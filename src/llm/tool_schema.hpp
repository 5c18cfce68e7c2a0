#pragma once
// The preparation every tool input schema goes through before a provider's
// own cleaning rules. MCP servers publish schemas straight from zod or
// pydantic: parameters point into "$defs"/"definitions" (or anywhere else
// in the document) with "$ref", pydantic wraps a referenced model in a
// one-element "allOf" and writes optional parameters as "anyOf" with a null
// alternative. None of the three model APIs resolves references, so a
// parameter left as a bare "$ref" reaches the model without a type.
//
// Pure functions; thread-safe.
#include <cstddef>
#include <nlohmann/json.hpp>

namespace tandemix::llm {

// How often one reference may be expanded inside itself before the
// expansion is cut into {"type": "object", "description": ...}.
inline constexpr std::size_t kMaxReferenceRepeats = 3;
// Expansions per schema: a schema whose definitions refer to each other
// many times over cannot grow without bound.
inline constexpr std::size_t kMaxReferenceExpansions = 1000;
// Schema nesting (one level per subschema) the preparation follows; deeper
// subschemas become {} (any value).
inline constexpr std::size_t kMaxSchemaNesting = 64;

// A new schema in which
//  - local "$ref"s ("#", "#/$defs/Name", "#/definitions/Name", any JSON
//    pointer into the document) are replaced by the referenced schema, the
//    keys written beside the "$ref" winning over the referenced ones; a
//    reference that cannot be resolved is dropped;
//  - a one-element "allOf" is merged into its schema (keys of the schema
//    win);
//  - an "anyOf" of one schema with a "type" plus {"type": "null"}
//    alternatives becomes that schema with the type list [type, "null"];
//  - "$defs", "definitions", "$schema" and "$id" are removed;
//  - a one-element "type" list becomes that type.
// Only schema positions are rewritten: property names, "enum", "const",
// "default" and "examples" values are copied as they are. A value nested
// deeper than the JSON limit of outside input gives {"type": "object"}.
nlohmann::json prepare_tool_schema(const nlohmann::json& schema);

}  // namespace tandemix::llm

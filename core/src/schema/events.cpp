/*
 * Builds the event schema: one field for each kFields entry, copying its name, kind, source key
 * and null rule, then a single post-load step named make_event.
 */
#include "velna/schema/events.h"

namespace velna::schema::events {

Definition definition() {
  Definition d;
  for (const EventField& f : kFields) {
    Field field;
    field.name = f.name;
    field.kind = f.kind;
    field.load_from = f.load_from;
    field.allow_none = f.allow_none;
    d.fields.push_back(std::move(field));
  }
  d.post_load.push_back({"make_event", false});
  return d;
}

}  // namespace velna::schema::events

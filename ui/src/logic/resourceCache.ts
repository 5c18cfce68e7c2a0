// What the attachment chips know of the resources they show: each record
// and each image's small thumbnail, kept within bounds for the page's life
// so a long conversation's chips re-render and re-mount without asking
// again. A resource removed in this page reads as gone at once, wherever
// its chips and files show.
import * as api from "../api/commands";
import { reasonOf } from "../api/errors";
import type { Resource } from "../api/types";
import { conversations } from "../stores";
import { createStore } from "../stores/createStore";

// A map that forgets its least recently used entries beyond `limit`.
export class Recent<K, V> {
  private readonly entries = new Map<K, V>();
  constructor(private readonly limit: number) {}

  get(key: K): V | undefined {
    const value = this.entries.get(key);
    if (value !== undefined) {
      this.entries.delete(key);
      this.entries.set(key, value);
    }
    return value;
  }

  set(key: K, value: V): void {
    this.entries.delete(key);
    this.entries.set(key, value);
    for (const oldest of this.entries.keys()) {
      if (this.entries.size <= this.limit) break;
      this.entries.delete(oldest);
    }
  }

  delete(key: K): void {
    this.entries.delete(key);
  }

  get size(): number {
    return this.entries.size;
  }

  clear(): void {
    this.entries.clear();
  }
}

export const LOOKUP_LIMIT = 500;
// Thumbnails are small (thumbnailOf), so these hold a few megabytes at most.
export const THUMBNAIL_LIMIT = 100;

const lookups = new Recent<string, Promise<Resource | null>>(LOOKUP_LIMIT);
// The names of the resources the page has seen, kept when one is removed so
// its chips still say which file is gone.
const names = new Recent<string, string>(LOOKUP_LIMIT);
const thumbnails = new Recent<string, Promise<string | null>>(THUMBNAIL_LIMIT);
// The sizes of the files as the store last answered them (it follows a
// file rewritten since it was attached).
const sizes = new Recent<string, number | null>(LOOKUP_LIMIT);

export const knownSize = (id: string): number | null | undefined => sizes.get(id);

// Ids of the resources removed in this page.
export const removedResources = createStore<ReadonlySet<string>>(new Set());

// The record of resource `id`, or null when it is gone (or unreadable: the
// chip says so; the cause is in the log). A failed lookup is not kept, so a
// later one asks again.
export function lookupResource(id: string): Promise<Resource | null> {
  if (removedResources.get().has(id)) return Promise.resolve(null);
  let found = lookups.get(id);
  if (!found) {
    const asked: Promise<Resource | null> = api.get_resource(id).then(
      (r) => {
        names.set(id, r.name);
        sizes.set(id, r.size_bytes);
        return r;
      },
      (err) => {
        if (lookups.get(id) === asked) lookups.delete(id);
        console.warn("Attachment lookup failed:", err);
        return null;
      },
    );
    found = asked;
    lookups.set(id, found);
  }
  return found;
}

// The name of resource `id` as the page last saw it, if it saw it.
export function knownName(id: string): string | null {
  return names.get(id) ?? null;
}

// What a chip of a file that is gone says.
export const goneChipText = (name: string | null) => (name ? `${name} is no longer available` : "File no longer available");

// An image resource's thumbnail as `make` builds it (null: none), once.
export function thumbnailOf(resource: Resource, make: (resource: Resource) => Promise<string | null>): Promise<string | null> {
  let found = thumbnails.get(resource.id);
  if (!found) {
    found = make(resource).catch(() => null);
    thumbnails.set(resource.id, found);
  }
  return found;
}

// A resource the user removed: its chips read as gone and open nothing,
// and the conversations' file lists drop it, without a reload.
export function forgetResource(id: string): void {
  lookups.delete(id);
  thumbnails.delete(id);
  removedResources.set((s) => new Set(s).add(id));
  conversations.set((s) => {
    let changed = false;
    const resources: typeof s.resources = {};
    for (const [key, list] of Object.entries(s.resources)) {
      const kept = list.filter((r) => r.id !== id);
      changed ||= kept.length !== list.length;
      resources[Number(key)] = kept;
    }
    return changed ? { ...s, resources } : s;
  });
}

// A resource added (or found again): known from its record.
export function rememberResource(resource: Resource): void {
  if (removedResources.get().has(resource.id)) {
    removedResources.set((s) => {
      const next = new Set(s);
      next.delete(resource.id);
      return next;
    });
  }
  names.set(resource.id, resource.name);
  sizes.set(resource.id, resource.size_bytes);
  lookups.set(resource.id, Promise.resolve(resource));
}

// How often a draft's attachment is looked up when the store fails for a
// reason of its own (a busy data file) before it is left to the send.
export const LOOKUP_TRIES = 3;

// The store's answer for a resource it does not hold.
const GONE = /not found/i;

// Why an attachment cannot be sent: its record was removed, or its file is
// gone from disk.
export type GoneKind = "removed" | "off_disk";

// Whether each of a draft's attachments is still there to send: asked
// afresh (its file may have been deleted outside the application). Ids of
// those that are not, with why. A lookup that fails otherwise (the data
// file busy) is asked again; one that keeps failing says nothing of the
// file, and the send goes ahead. Each answer also brings the file's size
// now (knownSize).
export async function missingAttachments(ids: string[]): Promise<Map<string, GoneKind>> {
  const missing = new Map<string, GoneKind>();
  await Promise.all(
    ids.map(async (id) => {
      if (removedResources.get().has(id)) {
        missing.set(id, "removed");
        return;
      }
      for (let tries = 1; tries <= LOOKUP_TRIES; tries++) {
        try {
          const resource = await api.get_resource(id);
          names.set(id, resource.name);
          sizes.set(id, resource.size_bytes);
          if (!resource.is_available) missing.set(id, "off_disk");
          else lookups.set(id, Promise.resolve(resource));
          return;
        } catch (err) {
          if (GONE.test(reasonOf(err))) {
            missing.set(id, "removed");
            return;
          }
          console.warn("Attachment lookup failed:", reasonOf(err));
        }
      }
    }),
  );
  return missing;
}

export function resetResourceCache(): void {
  lookups.clear();
  names.clear();
  sizes.clear();
  thumbnails.clear();
  removedResources.reset();
}

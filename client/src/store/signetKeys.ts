// The Sig-Net keys of the server, read through the live document's masked view; a new K0 goes
// to the settings document and is not kept here after it is sent.
import { computed } from '@preact/signals';

import { api } from '../api/http';
import { k0Patch, readSignetView, type K0Source } from '../live/signet';
import { metadata, rereadLive } from './liveNetwork';

export const signetView = computed(() => readSignetView((metadata.value?.discovery as { signet?: unknown } | undefined)?.signet));

export async function setK0(source: K0Source, value: string): Promise<string> {
  const patch = k0Patch(source, value);
  if ('error' in patch) throw new Error(patch.error);
  const reply = await api<{ message?: string }>('POST', '/api/server/settings', { server: { protocols: { signet: patch } } });
  await rereadLive();
  return reply?.message ?? 'Settings saved';
}

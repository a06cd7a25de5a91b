// The Sig-Net keys as the server shows them: whether each key set holds a K0 and when it was
// set, never the key. And the check of a new K0 before it is sent.
export interface KeySetView {
  id: string;
  name: string;
  hasK0: boolean;
  k0SetAt: string;
}

export interface SignetView {
  securityMode: string;
  hasK0: boolean;
  k0SetAt: string;
  keySets: KeySetView[];
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

export function readSignetView(raw: unknown): SignetView | null {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const view = raw as Record<string, unknown>;
  const keySets = Array.isArray(view.keySets)
    ? view.keySets
        .filter((item): item is Record<string, unknown> => item !== null && typeof item === 'object')
        .map((item) => ({ id: text(item.id), name: text(item.name) || 'Default', hasK0: item.hasK0 === true, k0SetAt: text(item.k0SetAt) }))
    : [];
  return { securityMode: text(view.securityMode), hasK0: view.hasK0 === true, k0SetAt: text(view.k0SetAt), keySets };
}

export type K0Source = 'passphrase' | 'hex';

// The patch member for a new K0, or the sentence that says what is wrong with it.
export function k0Patch(source: K0Source, value: string): { k0Passphrase: string } | { k0Hex: string } | { error: string } {
  if (source === 'passphrase') {
    if (value.length === 0) return { error: 'Type the passphrase the other Sig-Net devices use.' };
    return { k0Passphrase: value };
  }
  const hex = value.replace(/\s+/g, '');
  if (!/^[0-9a-fA-F]{64}$/.test(hex)) return { error: `A K0 is 64 hexadecimal digits; this has ${hex.length} characters${/[^0-9a-fA-F]/.test(hex) ? ', some not hexadecimal' : ''}.` };
  return { k0Hex: hex.toLowerCase() };
}

export declare const DEFAULT_CLOUD_ORIGIN: string;
export declare function cloudOrigin(env?: Record<string, string | undefined>): string;
